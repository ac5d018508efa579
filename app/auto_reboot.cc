// The scheduled reboot. Daily mode checks the local time every 40 s and
// reboots in the first check that falls in the configured minute; interval
// mode reboots once, one interval after start-up. Either way the timer stays
// stopped after the attempt.

#include "app/auto_reboot.h"

#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "link/cli.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/number.h"
#include "runtime/paths.h"
#include "runtime/syscfg.h"
#include "runtime/timer.h"

namespace {

constexpr uint32_t DAILY_CHECK_MS = 40000;
constexpr int64_t MIN_INTERVAL_MS = 3600000;
constexpr int64_t MS_PER_MINUTE = 60000;

bool interval_mode = false;
uint8_t reboot_hour = 4;
uint8_t reboot_minute = 0;
int32_t interval_ms = 0;
Timer *reboot_timer = nullptr;

// Minutes to milliseconds. A product that does not fit the 32-bit interval
// becomes the longest interval there is instead of a wrapped, shorter one.
int32_t interval_of(const char *text) {
  long long minutes = strtoll(text, nullptr, 10);
  if (minutes > INT32_MAX / MS_PER_MINUTE) return INT32_MAX;
  if (minutes < MIN_INTERVAL_MS / MS_PER_MINUTE) return static_cast<int32_t>(MIN_INTERVAL_MS);
  return static_cast<int32_t>(minutes * MS_PER_MINUTE);
}

}  // namespace

void auto_reboot_init() {
  // The server's reboot request reboots whatever the schedule says.
  cli_reboot_hook_set(machine_reboot);
  const char *on = syscfg_get("AUTO_REBOOT");
  if (!on || strcmp(on, "0") == 0) return;

  interval_mode = false;
  const char *when = syscfg_get("REBOOT_TIME");
  if (when && *when) {
    const char *colon = strchr(when, ':');
    if (colon) {
      reboot_hour = static_cast<uint8_t>(atoi_clamped(when));
      reboot_minute = static_cast<uint8_t>(atoi_clamped(colon + 1));
    } else {
      interval_mode = true;
      interval_ms = interval_of(when);
    }
  }

  if (interval_mode) {
    reboot_timer = timer_new(static_cast<uint32_t>(interval_ms), nullptr, auto_reboot_check,
                             "machine_rebooting");
  } else {
    if (reboot_hour > 23) reboot_hour = 4;
    if (reboot_minute > 59) reboot_minute = 0;
    reboot_timer = timer_new(DAILY_CHECK_MS, nullptr, auto_reboot_check, "machine_rebooting");
  }
  // Without memory for the timer there is no schedule; a timer that could
  // not be armed simply never fires.
  if (reboot_timer) timer_start(reboot_timer, -1);
}

void auto_reboot_check(void *) {
  timer_stop(reboot_timer);
  if (interval_mode) {
    machine_reboot();
    return;
  }
  struct timeval now;
  clock_now(&now);
  time_t t = now.tv_sec;
  struct tm local;
  if (localtime_r(&t, &local) && local.tm_hour == reboot_hour && local.tm_min == reboot_minute) {
    machine_reboot();
    return;
  }
  timer_start(reboot_timer, -1);
}

void machine_reboot() {
  LOG_MSG("It is time to reboot!");
  // Everything the child needs is ready before it exists: it only execs.
  const char *path = platform_path(PlatformPath::Reboot);
  char name[] = "reboot";
  char *argv[] = {name, nullptr};
  pid_t pid = vfork();
  if (pid == 0) {
    execv(path, argv);
    _exit(0);
  }
}

AutoRebootState auto_reboot_state() {
  return {interval_mode, reboot_hour, reboot_minute, interval_ms, reboot_timer};
}

void auto_reboot_reset() {
  if (reboot_timer) timer_free(reboot_timer);
  reboot_timer = nullptr;
  interval_mode = false;
  reboot_hour = 4;
  reboot_minute = 0;
  interval_ms = 0;
}
