/*
 * Keeps one fake time as seconds and microseconds that the installed source hands out and the
 * advance functions move.
 */
#include "runtime/clock_testutil.h"

#include "runtime/clock.h"
#include "runtime/timer.h"

namespace {

// Kept as the raw pair so a test can hand the queue an unnormalised reading.
int64_t fake_sec = 1700000000;
int64_t fake_usec = 0;

int fake_source(struct timeval *now) {
  now->tv_sec = static_cast<time_t>(fake_sec);
  now->tv_usec = static_cast<suseconds_t>(fake_usec);
  return 0;
}

}  // namespace

void fake_clock_install(int64_t sec, int64_t usec) {
  fake_clock_set(sec, usec);
  clock_set_source(fake_source);
}

void fake_clock_uninstall() { clock_set_source(nullptr); }

void fake_clock_set(int64_t sec, int64_t usec) {
  fake_sec = sec;
  fake_usec = usec;
}

int64_t fake_clock_now_us() { return fake_sec * 1000000 + fake_usec; }

void fake_clock_advance_us(int64_t us) {
  int64_t total = fake_clock_now_us() + us;
  fake_sec = total / 1000000;
  fake_usec = total % 1000000;
  // Division truncates toward zero, so a negative total leaves a negative remainder: -1 us gives 0
  // s and -1 us, which becomes -1 s and 999999 us.
  if (fake_usec < 0) {
    fake_usec += 1000000;
    fake_sec -= 1;
  }
}

void fake_clock_advance_ms(int64_t ms) { fake_clock_advance_us(ms * 1000); }

void fake_time_passes(int64_t ms, int64_t step_ms) {
  // A step of zero would never use up ms, so it becomes one single step over the whole span.
  if (step_ms <= 0) step_ms = ms > 0 ? ms : 1;
  while (ms > 0) {
    int64_t step = ms < step_ms ? ms : step_ms;
    fake_clock_advance_ms(step);
    timer_run_due();
    ms -= step;
  }
}
