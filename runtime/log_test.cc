/*
 * Checks the exact bytes each logging call writes, where long lines are cut, and that errno comes
 * through unchanged. Most tests put a LogCapture in place first, call the logger, then compare
 * what take() returns. The descriptor and the threshold are process-wide, so a test that changes
 * either puts it back before it ends.
 */
#include "runtime/log.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "runtime/log_testutil.h"

namespace {

TEST(Log, LineForms) {
  LogCapture log;
  errno = EINTR;
  EXPECT_EQ(log_msg(0, "app_run", "app.cc", 12, "value %d", 5), 33);  // bytes written
  log_syserr(0, "app_run", "app.cc", 13);
  log_failed(0, "is_valid_addr", "sockaddr.cc", 14);
  std::string expected = std::string("  app_run(): app.cc: 12: value 5\n") +
                         "  SYSERROR: app_run(): app.cc: 13: " + strerror(EINTR) + "\n" +
                         "  FAILED: is_valid_addr(): sockaddr.cc: 14\n";
  EXPECT_EQ(log.take(), expected);
}

TEST(Log, MacroNamesTheCallSite) {
  LogCapture log;
  // The LOG_MSG call has to stay on the very next line, since its line number is what is expected.
  int line = __LINE__ + 1;
  LOG_MSG("SIGPIPE!");
  EXPECT_EQ(log.take(), "  TestBody(): log_test.cc: " + std::to_string(line) + ": SIGPIPE!\n");
}

TEST(Log, MessageIsCutTo254Characters) {
  LogCapture log;
  std::string message(300, 'm');
  log_msg(0, "f", "x.cc", 1, "%s", message.c_str());
  EXPECT_EQ(log.take(), "  f(): x.cc: 1: " + std::string(254, 'm') + "\n");
}

TEST(Log, LongLineIsCutTo298CharactersWithoutNewline) {
  LogCapture log;
  std::string func(100, 'f');
  std::string message(250, 'm');
  // The whole line would be 366 bytes: 115 up to the message, 250 of message and a newline. The
  // 299-byte buffer keeps 298 of them.
  EXPECT_EQ(log_msg(0, func.c_str(), "x.cc", 1, "%s", message.c_str()), 298);
  std::string line = log.take();
  ASSERT_EQ(line.size(), 298u);
  EXPECT_EQ(line, ("  " + func + "(): x.cc: 1: " + message).substr(0, 298));
}

TEST(Log, SyserrAndFailedLinesAreCutTo254Characters) {
  LogCapture log;
  std::string func(300, 'f');
  errno = ENOENT;
  EXPECT_EQ(log_syserr(0, func.c_str(), "x.cc", 1), 254);
  EXPECT_EQ(log.take(), ("  SYSERROR: " + func).substr(0, 254));
  EXPECT_EQ(log_failed(0, func.c_str(), "x.cc", 1), 254);
  EXPECT_EQ(log.take(), ("  FAILED: " + func).substr(0, 254));
}

TEST(Log, PercentMShowsTheFailedCallAndErrnoSurvives) {
  LogCapture log;
  ASSERT_LT(socket(-1, SOCK_STREAM, 0), 0);
  int failed = errno;
  LOG_MSG("socket failed!: %m");
  EXPECT_EQ(errno, failed);
  EXPECT_NE(log.take().find(std::string("socket failed!: ") + strerror(failed) + "\n"),
            std::string::npos);
}

TEST(Log, ErrnoSurvivesAFailedWrite) {
  int saved = log_fd;
  // write(2) on descriptor -1 fails and sets errno itself, so ETIMEDOUT survives only if the
  // logger restores it.
  log_fd = -1;
  errno = ETIMEDOUT;
  EXPECT_EQ(log_msg(0, "f", "x.cc", 1, "lost"), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  log_syserr(0, "f", "x.cc", 1);
  log_failed(0, "f", "x.cc", 1);
  EXPECT_EQ(errno, ETIMEDOUT);
  log_fd = saved;
}

TEST(Log, BelowThresholdWritesNothing) {
  LogCapture log;
  log_threshold = 1;
  EXPECT_EQ(log_msg(0, "f", "x.cc", 1, "hidden"), 0);
  EXPECT_EQ(log_failed(0, "f", "x.cc", 1), 0);
  log_msg(1, "f", "x.cc", 2, "shown");
  // Back to 0 before the checks end, or later tests would lose their level 0 lines.
  log_threshold = 0;
  EXPECT_EQ(log.take(), "  f(): x.cc: 2: shown\n");
}

}  // namespace
