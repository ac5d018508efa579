// The scheduled reboot (daily at a local time, or once after an interval)
// and the reboot on demand.
#pragma once

#include <cstdint>

struct Timer;

// Arms the schedule from AUTO_REBOOT and REBOOT_TIME, and makes
// machine_reboot the channels' reboot on demand.
void auto_reboot_init();
void auto_reboot_check(void *context);
void machine_reboot();

// Tests: the schedule as auto_reboot_init left it, and a way back to the
// state before it ran (the timer, if any, is released).
struct AutoRebootState {
  bool interval_mode;
  int hour;
  int minute;
  int32_t interval;  // ms; meaningful in interval mode
  Timer *timer;      // nullptr while the schedule is off
};
AutoRebootState auto_reboot_state();
void auto_reboot_reset();
