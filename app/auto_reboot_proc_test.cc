// machine_reboot starts the real reboot command of the platform root as a
// child and leaves nothing behind.

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/auto_reboot.h"
#include "app/board_lock.h"
#include "app/tav_sim_testutil.h"
#include "runtime/clock.h"
#include "runtime/root_testutil.h"
#include "runtime/log_testutil.h"
#include "runtime/process_testutil.h"

namespace {

using namespace tavtest;

class MachineRebootTest : public ::testing::Test {
 protected:
  void SetUp() override { old_ = signal(SIGCHLD, SIG_IGN); }  // as the daemon has it
  void TearDown() override { signal(SIGCHLD, old_); }
  // No child of this process is left, running or finished.
  static bool no_children() {
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
  }
  TempRoot root;
  LogCapture log;
  sighandler_t old_;
};

TEST_F(MachineRebootTest, RunsTheRebootCommandWithItsNameOnly) {
  root.write_file("sbin/reboot",
                  "#!/bin/sh\necho \"args=$#\" > \"$TAV_SIM_ROOT/rebooted.tmp\"\n"
                  "mv \"$TAV_SIM_ROOT/rebooted.tmp\" \"$TAV_SIM_ROOT/rebooted\"\n",
                  0755);
  int64_t t0 = clock_monotonic_ms();
  machine_reboot();
  EXPECT_LT(clock_monotonic_ms() - t0, 1000);  // returns without waiting
  EXPECT_EQ(log.count("It is time to reboot!"), 1);
  std::string done = root.at("rebooted");
  int64_t end = clock_monotonic_ms() + 5000;
  while (read_file(done).empty() && clock_monotonic_ms() < end) usleep(10000);
  EXPECT_EQ(read_file(done), "args=0\n");
  end = clock_monotonic_ms() + 5000;
  while (!no_children() && clock_monotonic_ms() < end) usleep(10000);
  EXPECT_TRUE(no_children());
}

// The reboot command may outlive the daemon (a reboot that waits, a hung
// one): it must not hold the board lock, or no daemon could start again.
TEST_F(MachineRebootTest, TheRebootCommandDoesNotKeepTheBoardLock) {
  root.write_file("sbin/reboot",
                  "#!/bin/sh\necho $$ > \"$TAV_SIM_ROOT/reboot.pid\"\nexec sleep 30\n", 0755);
  ASSERT_EQ(board_lock_take(), 0);
  machine_reboot();
  std::string pid_file = root.at("reboot.pid");
  ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty(); }));
  pid_t child = atoi(read_file(pid_file).c_str());
  ASSERT_GT(child, 0);
  board_lock_release();  // the daemon has exited; its reboot command runs on
  EXPECT_EQ(board_lock_take(), 0) << log.text();
  board_lock_release();
  kill(child, SIGKILL);
  EXPECT_TRUE(eventually([&] { return kill(child, 0) != 0; }));
}

TEST_F(MachineRebootTest, MissingCommandEndsTheChildQuietly) {
  machine_reboot();
  int64_t end = clock_monotonic_ms() + 5000;
  while (!no_children() && clock_monotonic_ms() < end) usleep(10000);
  EXPECT_TRUE(no_children());
  // The child does not run the exit hooks: only the parent's one line.
  EXPECT_EQ(log.text().find("It is time to reboot!"), log.text().rfind("It is time to reboot!"));
  EXPECT_EQ(log.count("\n"), 1) << log.text();
}

}  // namespace
