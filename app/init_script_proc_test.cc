// The board's start script: starts the daemon with its one option and the
// settings of its default file exported, real-time where it may, stops it
// with SIGQUIT, and offers no reload (the daemon takes its settings only at
// start).

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "app/tav_sim_testutil.h"
#include "runtime/clock.h"
#include "runtime/root_testutil.h"
#include "gpio/gpio_testutil.h"

namespace {

using namespace tavtest;

// Runs the script with one command, its output the test's; its exit status.
int run_script(const char *command) {
  ChildProcess script;
  // The root reaches the daemon only through the default file.
  if (!script.start({"/bin/sh", TAV_INIT_SCRIPT, command}, environment_without({"TAV_SIM_ROOT="}),
                    -1, -1))
    return -1;
  int status = script.wait_exit(30000);
  if (status == -1) script.kill();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class InitScript : public ::testing::Test {
 protected:
  void SetUp() override {
    root.mkdirs("etc");
    ASSERT_EQ(mkfifo(root.at("etc/ipin").c_str(), 0600), 0);
    root.write_file("defaults", "TAV_SIM_ARGS=\"-s 127.0.0.1:4321\"\nTAV_SIM_ROOT=" + root.path() +
                                    "\nTAV_LOG=" + log + "\n");
    // The daemon outlives the script's shell: adopt it, so it can be reaped.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  // Whatever the test's end, the daemon the script started is stopped and
  // reaped.
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // "start", then the daemon's pid once it has contacted its server.
  void start() {
    ASSERT_EQ(run_script("start"), 0);
    pid = atoi(read_file(root.at("tav_sim.pid")).c_str());
    ASSERT_GT(pid, 0);
    int64_t end = clock_monotonic_ms() + 5000;
    while (read_file(log).find("server ip: 127.0.0.1:4321") == std::string::npos &&
           clock_monotonic_ms() < end)
      usleep(10000);
    ASSERT_NE(read_file(log).find("server ip: 127.0.0.1:4321"), std::string::npos)
        << read_file(log);
    ASSERT_EQ(run_script("status"), 0);
  }
  // The daemon's wait status, reaped.
  int reap() {
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    return status;
  }

  TempRoot root;
  TestGpioController gpio;
  std::string log = root.at("tav_sim.log");
  PtySlots ptys{root.path(), {1}};
  EnvVar bin{"TAV_SIM_BIN", TAV_BIN_DIR "/tav_sim"};
  EnvVar defaults{"TAV_DEFAULTS", root.at("defaults").c_str()};
  EnvVar pidfile{"TAV_PIDFILE", root.at("tav_sim.pid").c_str()};
  pid_t pid = -1;
};

TEST_F(InitScript, StartsWithTheServerOptionAndStopsWithSigquit) {
  start();
  ASSERT_EQ(run_script("stop"), 0);
  int status = reap();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(read_file(log).find("SIGKILL handler"), std::string::npos);
  EXPECT_EQ(run_script("status"), 3);
}

// Reload is not supported (status 3) and leaves the daemon running;
// force-reload restarts it.
TEST_F(InitScript, ReloadIsNotSupportedAndKeepsTheDaemon) {
  start();
  EXPECT_EQ(run_script("reload"), 3);
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);  // not ended
  ASSERT_EQ(run_script("status"), 0);
  EXPECT_EQ(read_file(root.at("tav_sim.pid")), std::to_string(pid) + "\n");
  ASSERT_EQ(run_script("force-reload"), 0);
  int status = reap();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(run_script("status"), 0);  // the new daemon
  pid = atoi(read_file(root.at("tav_sim.pid")).c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(run_script("stop"), 0);
  status = reap();
  ASSERT_TRUE(WIFEXITED(status)) << status;
}

// Whether a process started here may make itself real-time (round-robin,
// 10).
bool may_run_real_time() {
  pid_t child = fork();
  if (child == 0) {
    sched_param p = {};
    p.sched_priority = 10;
    _exit(sched_setscheduler(0, SCHED_RR, &p) == 0 ? 0 : 1);
  }
  int status = -1;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The daemon runs round-robin real-time at 10, as its unit has it, where the
// script may set that; elsewhere it is started all the same, as an ordinary
// process.
TEST_F(InitScript, RunsTheDaemonRealTimeWhereItMay) {
  const bool real_time = may_run_real_time();
  start();
  sched_param p = {};
  EXPECT_EQ(sched_getscheduler(pid), real_time ? SCHED_RR : SCHED_OTHER);
  ASSERT_EQ(sched_getparam(pid, &p), 0);
  EXPECT_EQ(p.sched_priority, real_time ? 10 : 0);
  ASSERT_EQ(run_script("stop"), 0);
  reap();
}

}  // namespace
