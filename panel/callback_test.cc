#include "panel/callback.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "runtime/root_testutil.h"
#include "runtime/log_testutil.h"
#include "link/cli_testutil.h"
#include "gpio/gpio.h"
#include "gpio/gpio_testutil.h"
#include "link/cli.h"
#include "link/protocol.h"
#include "runtime/app.h"
#include "runtime/clock_testutil.h"
#include "runtime/paths.h"
#include "runtime/timer.h"

namespace {

using namespace tavtest;

class IpinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_clock_install();
    timer_queue_reset();
    app_reset();
    cli_table_init();
    trace_level = 0;
    ASSERT_GE(gpio_init(), 0);
    // Configured id 3; slots 5, 7, 8 and 10 have channels, 6 has none.
    for (int index : {5, 7, 8, 10})
      clis.push_back(test_cli_new(index, {.configured_id = 3, .server = &server.addr()}));
    ASSERT_EQ(pipe(fds), 0);
  }
  void TearDown() override {
    ipin_callback_close();
    for (Cli *cli : clis) test_cli_free(cli);
    for (int fd : fds) close(fd);
    gpio_close();
    timer_queue_reset();
    app_reset();
    trace_level = 0;
    fake_clock_uninstall();
  }

  // Writes text into the pipe and runs the handler once, as the loop does.
  void deliver(const std::string &text) {
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ipin_info_callback(nullptr, EV_READ, fds[0]);
  }
  // The "id:... POWER_..." parts of the log, in order.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    std::string t = log.text();
    for (size_t p = t.find("id:"); p != std::string::npos; p = t.find("id:", p + 1)) {
      size_t end = t.find('\n', p);
      out.push_back(t.substr(p, end - p));
    }
    return out;
  }

  TempRoot root;
  LogCapture log;
  TestGpioController gpio;
  UdpSink server;
  std::vector<Cli *> clis;
  int fds[2] = {-1, -1};
};

TEST_F(IpinTest, PowerCommandLines) {
  struct Case {
    const char *line;
    std::vector<std::string> want;  // log actions
  } cases[] = {
      {"SOFF5", {"id:5 POWER_OFF"}},  // the index, not the channel id
      {"SON5", {"id:3005 POWER_ON"}},
      {"SOFF0x0A", {"id:10 POWER_OFF"}},
      {"SON010", {"id:3008 POWER_ON"}},
      {"SON 7", {"id:3007 POWER_ON"}},
      {"SOFF8 and more", {"id:8 POWER_OFF"}},
      {"SOFF0", {}},
      {"SOFF129", {}},
      {"SOFF-1", {}},
      {"SON6", {}},  // no channel
      {"soff5", {}},
      {"", {}},
      {"XSOFF5", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("line \"") + c.line + "\"");
    log.clear();
    server.take();
    process_ipin_info(c.line);
    EXPECT_EQ(actions(), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(log.text(), "");
    }
  }
}

TEST_F(IpinTest, PowerOffRunsTheWholeSequenceEveryTime) {
  Cli *cli = cli_table_find(5);
  process_ipin_info("SOFF5");
  process_ipin_info("SOFF5");
  auto sent = server.take(500);
  fake_time_passes(100, 10);  // the repeats of the datagrams
  for (auto &m : server.take(100)) sent.push_back(m);
  int offs = 0;
  for (auto &m : sent)
    if (m.type == MSG_SIM_OFF && m.id == 3005u) offs++;
  EXPECT_EQ(offs, 4);  // two reports, each sent again 20 ms later
  EXPECT_STREQ(getenv("S5_P"), "0");
  EXPECT_STREQ(getenv("S5_OL"), "0");
  EXPECT_EQ(gpio.writes_of(test_pwd_pin(5)), (std::vector<int>{1, 1}));
  EXPECT_EQ(cli->held_off, 0);  // the FIFO leaves it alone
}

TEST_F(IpinTest, DebugLevels) {
  struct Case {
    const char *line;
    int level;
  } cases[] = {
      {"DEBUG 5", 5},
      {"DEBUG=5", 5},
      {"DEBUG12", 2},
      {"DEBUG", 0},
      {"DEBUG ", 0},
      {"DEBUG -1", -1},
      {"DEBUG x5", 0},
      {"DEBUG  +9z", 9},
      // Beyond int: the level stops at its end, on every host alike.
      {"DEBUG 4294967297", INT_MAX},
      {"DEBUG -4294967297", INT_MIN},
      {"debug 5", 99},  // ignored: the level stays
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("line \"") + c.line + "\"");
    trace_level = 99;
    process_ipin_info(c.line);
    EXPECT_EQ(trace_level, c.level);
  }
  EXPECT_EQ(log.text(), "");
}

TEST_F(IpinTest, ReadsAreCutIntoLines) {
  deliver("SON5\nSOFF5\n");  // both, in order, in one call
  EXPECT_EQ(actions(), (std::vector<std::string>{"id:3005 POWER_ON", "id:5 POWER_OFF"}));

  log.clear();
  deliver("SOFF7");  // no newline: still a whole command
  EXPECT_EQ(actions(), (std::vector<std::string>{"id:7 POWER_OFF"}));

  log.clear();
  deliver("SO");  // nothing is carried over: "SO" and "N5" are two lines
  deliver("N5\n");
  EXPECT_EQ(log.text(), "");

  deliver("\n\nDEBUG 4\n\n");  // empty lines are ignored
  EXPECT_EQ(trace_level, 4);
  EXPECT_EQ(log.text(), "");
}

TEST_F(IpinTest, OverlongLineFailsOnceAndItsTailIsALine) {
  // 600 characters: 511 are dropped with one FAILED line, the last 89 are
  // taken as a line.
  std::string tail = "SOFF8" + std::string(84, 'x');
  std::string line = std::string(511, 'D') + tail;
  ASSERT_EQ(line.size(), 600u);
  deliver(line + "\n");
  EXPECT_EQ(log.count("FAILED: ipin_info_callback()"), 1) << log.text();
  EXPECT_EQ(actions(), (std::vector<std::string>{"id:8 POWER_OFF"}));

  // 510 characters are still one line.
  log.clear();
  deliver("DEBUG 6" + std::string(503, ' ') + "\n");
  EXPECT_FALSE(log.has("FAILED"));
  EXPECT_EQ(trace_level, 6);
}

TEST_F(IpinTest, OnlyReadEventsAreReadAndAnEndIsLogged) {
  ASSERT_EQ(write(fds[1], "SOFF5\n", 6), 6);
  ipin_info_callback(nullptr, EV_ERROR, fds[0]);
  EXPECT_EQ(log.text(), "");
  ipin_info_callback(nullptr, EV_READ | EV_ERROR, fds[0]);
  EXPECT_TRUE(log.has("id:5 POWER_OFF"));

  log.clear();
  close(fds[1]);
  fds[1] = -1;
  ipin_info_callback(nullptr, EV_READ, fds[0]);
  EXPECT_EQ(log.count("SYSERROR: ipin_info_callback()"), 1) << log.text();
}

TEST_F(IpinTest, FifoIsOpenedAndWatched) {
  EXPECT_EQ(ipin_callback_init(), -1);  // no pipe yet
  EXPECT_EQ(log.count("SYSERROR: ipin_callback_init()"), 1) << log.text();
  EXPECT_EQ(watch_table.count, 0);

  // Tried again once a second, told once a minute.
  fake_time_passes(5000, 100);
  EXPECT_EQ(log.count("ipin"), 1) << log.text();
  root.mkdirs("etc");
  ASSERT_EQ(mkfifo(platform_path(PlatformPath::Ipin), 0600), 0);
  fake_time_passes(1000, 100);
  EXPECT_EQ(watch_table.count, 1);
  // Another program writes a command and goes away; the loop gets one
  // readable event and then stays quiet (the daemon holds a write end).
  int w = open(platform_path(PlatformPath::Ipin), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(w, 0);
  ASSERT_EQ(write(w, "DEBUG 7\nSON10\n", 14), 14);
  close(w);
  EXPECT_EQ(app_poll_once(100), 1);
  EXPECT_EQ(trace_level, 7);
  EXPECT_TRUE(log.has("id:3010 POWER_ON"));
  EXPECT_EQ(app_poll_once(0), 0);
}

}  // namespace
