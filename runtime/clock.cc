#include "runtime/clock.h"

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
