// The one place the daemon reads the wall clock. Tests install their own
// source (runtime/clock_testutil.h) and step time without sleeping.
#pragma once

#include <sys/time.h>

#include <cstdint>

using ClockSource = int (*)(struct timeval *now);

// Reads the clock through the installed source (gettimeofday by default).
void clock_now(struct timeval *now);
// Installs a source; nullptr goes back to gettimeofday.
void clock_set_source(ClockSource source);
// clock_now in milliseconds.
int64_t clock_now_ms();
// Real monotonic time in milliseconds, whatever source is installed: for
// waits that the kernel times (poll, socket timeouts), in the daemon and in
// the tests.
int64_t clock_monotonic_ms();
