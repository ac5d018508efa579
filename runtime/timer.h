// Millisecond timers on one process-wide queue in deadline order.
// Arming drops any earlier deadline first; a firing timer is re-armed (or
// left unarmed, when its count runs out) before its handler runs, so a
// handler may re-arm, stop or free its own timer or any other.
#pragma once

#include <cstdint>

using TimerHandler = void (*)(void *context);

struct Timer {
  uint32_t period;  // ms from arming to firing, and between firings
  void *context;    // passed to the handler; never freed by the queue
  TimerHandler handler;
  const char *name;  // for diagnostics only
  // The queue's own, while the timer is armed: its deadline, the firings
  // left (negative: until stopped), when it was placed (among equal
  // deadlines the one placed last fires first) and its place in the heap
  // plus one (0: not armed). Kept in the timer itself, so arming takes no
  // memory and a record may hold its timer inside it.
  int32_t deadline_sec;   // absolute wall-clock seconds
  int32_t deadline_usec;  // 0..1,000,000
  int32_t remaining;
  uint32_t slot;
  uint64_t placed;
};

// A new, unarmed timer, or nullptr when memory is exhausted.
Timer *timer_new(uint32_t period, void *context, TimerHandler handler, const char *name);
// Makes the zero-filled storage of a timer inside a record an unarmed
// timer. Such a timer is stopped with timer_stop, never timer_free.
void timer_init(Timer *timer, uint32_t period, void *context, TimerHandler handler,
                const char *name);
// Arms the timer one period from now for count firings (-1: until stopped),
// dropping any earlier deadline. 0, or -1 when memory is exhausted (the
// timer is then left unarmed).
int timer_start(Timer *timer, int count);
// 0 when an entry was removed, -1 when the timer was not armed.
int timer_stop(Timer *timer);
// timer_stop, then releases the timer.
void timer_free(Timer *timer);
// Runs every due handler; returns ms until the earliest remaining deadline
// (0 or more), or -1 when nothing is armed. A deadline set while it runs
// (re-arming, or timer_start in a handler) lies after the time it decided
// by, so a 0 ms timer fires once per call, not for ever.
int timer_run_due();

// Microseconds from a fresh clock reading to the earliest deadline: 0 when
// it is due, -1 when nothing is armed. The loop waits this long after the
// due handlers ran, so their own time is not waited again.
int64_t timer_us_left();

// Diagnostics and tests: whether the timer has an entry, and ms until its
// deadline (-1 when not armed).
bool timer_armed(const Timer *timer);
int timer_ms_left(const Timer *timer);
// Diagnostics (the soak reads it from the running daemon): entries armed.
int timer_armed_count();
// Tests: unarms every timer (the timers themselves stay valid).
void timer_queue_reset();
