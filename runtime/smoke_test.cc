/*
 * Checks the basics of the runtime: a timer driven by the fake clock, and one loop pass that hands
 * a readable pipe to its callback.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/app.h"
#include "runtime/clock_testutil.h"
#include "runtime/log.h"
#include "runtime/timer.h"

namespace {

int fired = 0;
void count_fire(void *) { ++fired; }

TEST(Smoke, TimerFiresOnFakeClock) {
  fake_clock_install();
  Timer *t = timer_new(100, nullptr, count_fire, "t");
  ASSERT_EQ(timer_start(t, 1), 0);
  // At 99 of 100 ms nothing may fire; the next millisecond brings the single run, after which the
  // timer is disarmed.
  fake_time_passes(99);
  EXPECT_EQ(fired, 0);
  fake_time_passes(1);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer_armed(t));
  timer_free(t);
  fake_clock_uninstall();
}

void on_read(void *ctx, int events, int) { *static_cast<int *>(ctx) = events; }

TEST(Smoke, LoopDispatchesReadablePipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int got = 0;
  EXPECT_EQ(app_watch(p[0], POLLIN, &got, on_read), 1);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  EXPECT_EQ(app_poll_once(1000), 1);
  // The watch asks for POLLIN, but the callback is handed EV_READ.
  EXPECT_EQ(got, EV_READ);
  app_reset();
  close(p[0]);
  close(p[1]);
}

}  // namespace
