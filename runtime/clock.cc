/*
 * Reads wall time through a replaceable function pointer and monotonic time straight from the
 * kernel, so an installed source shifts the former and leaves the latter alone.
 */
#include "runtime/clock.h"

#include <time.h>

namespace {
ClockSource clock_source = nullptr;
}

void clock_now(struct timeval *now) {
  if (clock_source) {
    clock_source(now);
  } else {
    gettimeofday(now, nullptr);
  }
}

void clock_set_source(ClockSource source) { clock_source = source; }

int64_t clock_now_ms() {
  struct timeval tv;
  clock_now(&tv);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t clock_monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
