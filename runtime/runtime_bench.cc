// Figures for the loop's hot paths: arming and running timers among many
// armed ones, and one loop pass over the board's full set of descriptors.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <vector>

#include "runtime/app.h"
#include "runtime/clock_testutil.h"
#include "runtime/timer.h"

namespace {

void nothing(void *) {}
void drain(void *, int, int fd) {
  char c;
  if (read(fd, &c, 1) == 1) {
    ssize_t ignored = write(fd + 1, &c, 1);  // keep the pipe readable
    (void)ignored;
  }
}

// Re-arming one timer while n others stay armed (a walk of the list).
void BM_TimerRestartAmongArmed(benchmark::State &state) {
  fake_clock_install();
  std::vector<Timer *> timers;
  for (int i = 0; i < state.range(0); ++i) {
    timers.push_back(timer_new(1000 + static_cast<uint32_t>(i) * 10, nullptr, nothing, "armed"));
    timer_start(timers.back(), -1);
  }
  Timer *t = timer_new(5000, nullptr, nothing, "restart");
  for (auto _ : state) benchmark::DoNotOptimize(timer_start(t, -1));
  timer_free(t);
  for (Timer *x : timers) timer_free(x);
  fake_clock_uninstall();
}
BENCHMARK(BM_TimerRestartAmongArmed)->Arg(16)->Arg(128)->Arg(512);

// One due timer fired and re-armed per run, n others armed later.
void BM_TimerRunDue(benchmark::State &state) {
  fake_clock_install();
  std::vector<Timer *> timers;
  for (int i = 0; i < state.range(0); ++i) {
    timers.push_back(timer_new(60000, nullptr, nothing, "armed"));
    timer_start(timers.back(), -1);
  }
  Timer *t = timer_new(1, nullptr, nothing, "due");
  timer_start(t, -1);
  for (auto _ : state) {
    fake_clock_advance_ms(1);
    benchmark::DoNotOptimize(timer_run_due());
  }
  timer_free(t);
  for (Timer *x : timers) timer_free(x);
  fake_clock_uninstall();
}
BENCHMARK(BM_TimerRunDue)->Arg(16)->Arg(512);

// poll + dispatch over n watched pipes, one of them readable.
void BM_LoopPass(benchmark::State &state) {
  std::vector<int> fds;
  for (int i = 0; i < state.range(0); ++i) {
    int p[2];
    if (pipe(p) != 0) break;
    fds.push_back(p[0]);
    fds.push_back(p[1]);
    app_watch(p[0], POLLIN, nullptr, drain);
  }
  ssize_t ignored = write(fds[1], "x", 1);
  (void)ignored;
  for (auto _ : state) benchmark::DoNotOptimize(app_poll_once(0));
  app_reset();
  for (int fd : fds) close(fd);
}
BENCHMARK(BM_LoopPass)->Arg(16)->Arg(130);

}  // namespace

BENCHMARK_MAIN();
