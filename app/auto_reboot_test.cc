/*
 * Runs auto_reboot_init against settings from the environment and a fake clock, then either reads
 * the schedule back through auto_reboot_state or moves time forward and counts reboot attempts. An
 * attempt is recognised by the line machine_reboot logs. The schedule lives in variables of the
 * whole process, so each case resets it before new settings are read. The last test sends a reboot
 * request through a UDP channel instead and checks that the schedule's timer is undisturbed.
 */
#include "app/auto_reboot.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <climits>

#include "runtime/root_testutil.h"
#include "runtime/log_testutil.h"
#include "link/cli_net_fixture.h"
#include "runtime/clock_testutil.h"
#include "runtime/timer.h"

namespace {

using namespace tavtest;

// 2023-11-14 00:00:00 UTC
constexpr int64_t DAY = 1699920000;

class AutoRebootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_chld_ = signal(SIGCHLD, SIG_IGN);  // as main sets it: no zombies
    // The daily check compares against localtime_r, so the DAY offsets in these tests are local
    // times only under UTC. tzset makes the C library take up the new zone.
    setenv("TZ", "UTC", 1);
    tzset();
    fake_clock_install(DAY + 12 * 3600);
    timer_queue_reset();
    // Leaves no timer and the 04:00 default, whatever an earlier test configured.
    auto_reboot_reset();
  }
  void TearDown() override {
    auto_reboot_reset();
    timer_queue_reset();
    fake_clock_uninstall();
    signal(SIGCHLD, old_chld_);
  }
  // It holds no reboot command either, so the child's execv fails and an attempt leaves just its
  // log line.
  TempRoot root;  // no store there: settings come from the environment
  LogCapture log;
  sighandler_t old_chld_;
};

// Hour and minute are cut to a byte before the range check: "12:300" gives 300 - 256 = 44, a valid
// minute that stays, while "-1:30" gives hour 255, which falls back to 4. An hour of 4294967308 is
// clamped first, so it also ends as 255 and then 4; wrapping would have given 12.
TEST_F(AutoRebootTest, SettingsGiveModeTimeAndInterval) {
  enum { Off, Daily, Interval };
  struct Case {
    const char *on;    // AUTO_REBOOT, nullptr: absent
    const char *when;  // REBOOT_TIME, nullptr: absent
    // Selects which columns count: Off rows check only that there is no timer, Daily rows skip the
    // interval, and Interval rows skip hour and minute.
    int mode;
    int hour, minute;
    // In ms, never under an hour: "30" becomes 3600000. 35791 minutes is 2147460000 and still
    // fits; 35792 would be 2147520000, past INT32_MAX, so it is capped.
    int32_t interval;
  } cases[] = {
      {nullptr, "03:30", Off, 0, 0, 0},
      {"0", "03:30", Off, 0, 0, 0},
      {"1", nullptr, Daily, 4, 0, 0},
      {"yes", "", Daily, 4, 0, 0},
      {"", nullptr, Daily, 4, 0, 0},
      {"1", "03:30", Daily, 3, 30, 0},
      {"1", "23:59", Daily, 23, 59, 0},  // the last valid minute
      {"1", "00:00", Daily, 0, 0, 0},
      {"1", "24:00", Daily, 4, 0, 0},
      {"1", "23:60", Daily, 23, 0, 0},
      {"1", "25:10", Daily, 4, 10, 0},
      {"1", "12:75", Daily, 12, 0, 0},
      {"1", "260:00", Daily, 4, 0, 0},
      {"1", "12:300", Daily, 12, 44, 0},
      {"1", "-1:30", Daily, 4, 30, 0},
      {"1", "12:30:45", Daily, 12, 30, 0},
      {"1", ":30", Daily, 0, 30, 0},
      // Beyond int the number stops at INT_MAX (low byte 255), as on the board.
      {"1", "4294967308:30", Daily, 4, 30, 0},
      {"1", "12:4294967326", Daily, 12, 0, 0},
      {"1", "90", Interval, 0, 0, 5400000},
      {"1", "30", Interval, 0, 0, 3600000},
      {"1", "0", Interval, 0, 0, 3600000},
      {"1", "-5", Interval, 0, 0, 3600000},
      {"1", "abc", Interval, 0, 0, 3600000},
      {"1", "35791", Interval, 0, 0, 2147460000},
      // Beyond the 32-bit interval: the longest one, never a wrapped one.
      {"1", "35792", Interval, 0, 0, INT32_MAX},
      {"1", "71583", Interval, 0, 0, INT32_MAX},
      {"1", "99999999999999999999", Interval, 0, 0, INT32_MAX},
      {"1", "-99999999999999999999", Interval, 0, 0, 3600000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("AUTO_REBOOT=") + (c.on ? c.on : "(absent)") +
                 " REBOOT_TIME=" + (c.when ? c.when : "(absent)"));
    // An Off row returns from auto_reboot_init before anything is assigned, and a row without
    // REBOOT_TIME keeps the hour and minute already there. Without this reset both would show the
    // previous row's schedule.
    auto_reboot_reset();
    timer_queue_reset();
    EnvVar on("AUTO_REBOOT", c.on), when("REBOOT_TIME", c.when);
    auto_reboot_init();
    AutoRebootState s = auto_reboot_state();
    if (c.mode == Off) {
      EXPECT_EQ(s.timer, nullptr);
      continue;
    }
    ASSERT_NE(s.timer, nullptr);
    EXPECT_STREQ(s.timer->name, "machine_rebooting");
    EXPECT_TRUE(timer_armed(s.timer));
    EXPECT_EQ(s.interval_mode, c.mode == Interval);
    if (c.mode == Daily) {
      EXPECT_EQ(s.hour, c.hour);
      EXPECT_EQ(s.minute, c.minute);
      EXPECT_EQ(s.timer->period, 40000u);
    } else {
      EXPECT_EQ(s.interval, c.interval);
      EXPECT_EQ(s.timer->period, static_cast<uint32_t>(c.interval));
    }
  }
}

TEST_F(AutoRebootTest, DailyRebootsInTheFirstCheckOfTheMinuteOnly) {
  // Ten seconds before the minute, so the 40 s period puts the first check inside it, not on its
  // edge.
  fake_clock_set(DAY + 3 * 3600 + 29 * 60 + 50, 0);  // 03:29:50
  EnvVar on("AUTO_REBOOT", "1"), when("REBOOT_TIME", "03:30");
  auto_reboot_init();
  Timer *t = auto_reboot_state().timer;
  fake_time_passes(39900, 100);
  EXPECT_EQ(log.count("It is time to reboot!"), 0);
  fake_time_passes(100, 100);  // first check, 03:30:30
  EXPECT_EQ(log.count("It is time to reboot!"), 1);
  EXPECT_FALSE(timer_armed(t));
  // The command failed (there is none): no second attempt, not even a day later.
  fake_time_passes(24 * 3600 * 1000LL, 10000);
  // A day is 2160 periods of 40 s, so a timer still running would have checked at 03:30:30 again
  // and logged a second line.
  EXPECT_EQ(log.count("It is time to reboot!"), 1);
}

TEST_F(AutoRebootTest, DailyCheckOutsideTheMinuteComesBack) {
  fake_clock_set(DAY + 3 * 3600 + 28 * 60, 0);  // 03:28:00
  EnvVar on("AUTO_REBOOT", "1"), when("REBOOT_TIME", "03:30");
  auto_reboot_init();
  Timer *t = auto_reboot_state().timer;
  fake_time_passes(80000, 1000);  // checks at 03:28:40 and 03:29:20
  EXPECT_EQ(log.count("It is time to reboot!"), 0);
  EXPECT_TRUE(timer_armed(t));
  // A full period is left because the check at 03:29:20 has just restarted the timer.
  EXPECT_EQ(timer_ms_left(t), 40000);
  // The third check falls on the first second of the minute, which already matches since seconds
  // are not compared.
  fake_time_passes(40000, 1000);  // 03:30:00
  EXPECT_EQ(log.count("It is time to reboot!"), 1);
  EXPECT_FALSE(timer_armed(t));
}

TEST_F(AutoRebootTest, IntervalRebootsOnceAfterTheInterval) {
  EnvVar on("AUTO_REBOOT", "1"), when("REBOOT_TIME", "90");
  auto_reboot_init();
  Timer *t = auto_reboot_state().timer;
  // 90 minutes are 5400000 ms; this stops one step short of the deadline.
  fake_time_passes(5400000 - 1000, 1000);
  EXPECT_EQ(log.count("It is time to reboot!"), 0);
  fake_time_passes(1000, 1000);
  EXPECT_EQ(log.count("It is time to reboot!"), 1);
  EXPECT_NE(log.text().find("machine_reboot(): auto_reboot.cc:"), std::string::npos) << log.text();
  // The timer is stopped but not freed by the attempt, so the pointer taken earlier can still be
  // read.
  EXPECT_FALSE(timer_armed(t));
  fake_time_passes(2 * 5400000, 10000);
  EXPECT_EQ(log.count("It is time to reboot!"), 1);
}

}  // namespace

// The server's reboot request (a channel's MSG_REBOOT) reaches the reboot
// on demand whatever the schedule.
namespace {

class RebootRequest : public linktest::NetTest {};

using linktest::frame;

// auto_reboot_init installs the hook before it looks at AUTO_REBOOT, so a request must work with
// the schedule absent, off or on.
TEST_F(RebootRequest, RebootsWhateverTheScheduleSaysAndLeavesItsTimerAlone) {
  sighandler_t old_chld = signal(SIGCHLD, SIG_IGN);  // as the daemon has it: no zombie
  Cli *cli = udp_channel(19);
  ASSERT_NE(cli, nullptr);
  for (const char *on : {static_cast<const char *>(nullptr), "0", "1"}) {
    SCOPED_TRACE(on ? on : "AUTO_REBOOT absent");
    auto_reboot_reset();
    tavtest::EnvVar setting("AUTO_REBOOT", on);
    auto_reboot_init();
    Timer *schedule = auto_reboot_state().timer;
    EXPECT_EQ(schedule != nullptr, on != nullptr && strcmp(on, "0") != 0);
    // Puts the daily timer 10 s into its 40 s period; if the request restarted it, 40000 would be
    // left below instead of 30000.
    fake_time_passes(10000, 1000);
    log_.clear();
    // Stopped first, so the time left on it afterwards shows that handling the request armed it.
    timer_stop(cli->port_timer);
    udp_send(frame(MSG_REBOOT, 5));
    EXPECT_EQ(log_.count("It is time to reboot!"), 1) << log_.text();
    EXPECT_EQ(timer_ms_left(cli->port_timer), 122000);
    EXPECT_EQ(auto_reboot_state().timer, schedule);
    if (schedule != nullptr) {
      EXPECT_TRUE(timer_armed(schedule));
      EXPECT_EQ(timer_ms_left(schedule), 30000);  // the daily check keeps its time
    }
  }
  auto_reboot_reset();
  signal(SIGCHLD, old_chld);
  // auto_reboot_reset does not touch the hook, so it is taken out separately.
  cli_reboot_hook_set(nullptr);
}

}  // namespace
