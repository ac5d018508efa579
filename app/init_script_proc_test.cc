// The board's start script: starts the daemon with its one option and stops
// it with SIGQUIT.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "app/tav_sim_testutil.h"
#include "board/board_testutil.h"
#include "board/gpio_testutil.h"

namespace {

using namespace boardtest;

// Runs the script with one command; its exit status.
int run_script(const char *command) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", TAV_INIT_SCRIPT, command, static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InitScript, StartsWithTheServerOptionAndStopsWithSigquit) {
  TempRoot root;
  TestGpioController gpio;
  root.mkdirs("etc");
  ASSERT_EQ(mkfifo(root.at("etc/ipin").c_str(), 0600), 0);
  std::string log = root.at("tav_sim.log");
  root.write_file("defaults", "TAV_SERVER=127.0.0.1:4321\nTAV_LOG=" + log + "\n");
  PtySlots ptys(root.path(), {1});
  // The daemon outlives the script's shell: adopt it, so it can be reaped.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  EnvVar bin("TAV_SIM_BIN", TAV_BIN_DIR "/tav_sim"), defaults("TAV_DEFAULTS", root.at("defaults").c_str()),
      pidfile("TAV_PIDFILE", root.at("tav_sim.pid").c_str());

  ASSERT_EQ(run_script("start"), 0);
  pid_t pid = atoi(read_file(root.at("tav_sim.pid")).c_str());
  ASSERT_GT(pid, 0);
  int64_t end = monotonic_ms() + 5000;
  while (read_file(log).find("server ip: 127.0.0.1:4321") == std::string::npos &&
         monotonic_ms() < end)
    usleep(10000);
  EXPECT_NE(read_file(log).find("server ip: 127.0.0.1:4321"), std::string::npos) << read_file(log);
  EXPECT_EQ(run_script("status"), 0);

  ASSERT_EQ(run_script("stop"), 0);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(read_file(log).find("SIGKILL handler"), std::string::npos);
  EXPECT_EQ(run_script("status"), 3);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
