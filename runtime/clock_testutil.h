// Test clock: replaces the daemon's clock source and steps it by hand.
#pragma once

#include <cstdint>

// Installs the fake clock at the given time (defaults: a fixed day).
void fake_clock_install(int64_t sec = 1700000000, int64_t usec = 0);
// Puts the real clock back.
void fake_clock_uninstall();
void fake_clock_set(int64_t sec, int64_t usec);
void fake_clock_advance_ms(int64_t ms);
void fake_clock_advance_us(int64_t us);
// Current fake time in microseconds since the epoch.
int64_t fake_clock_now_us();
// Lets ms pass in steps of step_ms, running timer_run_due after each step,
// so every timer fires at its own time.
void fake_time_passes(int64_t ms, int64_t step_ms = 1);
