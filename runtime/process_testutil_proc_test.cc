// The child-process runner of the tests against real programs.
#include "runtime/process_testutil.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/clock.h"

namespace {

using tavtest::run_to_end;

// A Linux pipe holds 65536 bytes by default and the shell runs the two writers in turn, so a
// runner that read standard error to its end first would hang on the 300000 bytes of output.
TEST(RunToEnd, CollectsBothStreamsAndTheExitStatus) {
  // More than a pipe holds on each stream: neither may block the other.
  tavtest::RunResult r = run_to_end(
      {"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; exit 3"},
      tavtest::environment_with({}));
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 3) << r.status;
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 200000u);
}

TEST(RunToEnd, KillsAProgramThatOutlastsItsTime) {
  int64_t t0 = clock_monotonic_ms();
  // exec puts sleep in the shell's own process, so SIGKILL ends the sleep too and leaves no
  // orphan.
  tavtest::RunResult r = run_to_end({"/bin/sh", "-c", "echo started; exec sleep 30"}, {}, 300);
  EXPECT_LT(clock_monotonic_ms() - t0, 10000);
  EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << r.status;
  EXPECT_EQ(r.out, "started\n");
  // The fork succeeds and only execve fails, so the status is an exit with 127, not -1.
  int missing = run_to_end({"/nonexistent/program"}, {}).status;
  EXPECT_TRUE(WIFEXITED(missing) && WEXITSTATUS(missing) == 127) << missing;
}

TEST(EnvironmentWith, ReplacesTheTestsOwnValues) {
  // Set in the test itself, so that the child would inherit "old" if it were not replaced.
  setenv("TAV_RUNNER_A", "old", 1);
  tavtest::RunResult r =
      run_to_end({"/bin/sh", "-c", "echo \"$TAV_RUNNER_A $TAV_RUNNER_B\""},
                 tavtest::environment_with({"TAV_RUNNER_A=new", "TAV_RUNNER_B=b"}));
  EXPECT_EQ(r.out, "new b\n");
  unsetenv("TAV_RUNNER_A");
}

}  // namespace
