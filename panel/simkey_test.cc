/*
 * Drives the keypad through simulated GPIO levels and a fake clock, and checks the selection, the
 * LED lines, the channels, the log and the messages sent. Each test starts with a fresh keypad
 * from dev_create. Scans are either called directly, which counts them without moving time, or run
 * by the timers as fake time passes. A test has to select a group with an arrow before a slot key
 * can act, and must release a key for three scans before its next press counts as new.
 */
#include "panel/simkey.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/root_testutil.h"
#include "runtime/log_testutil.h"
#include "link/cli_testutil.h"
#include "gpio/gpio.h"
#include "gpio/gpio_testutil.h"
#include "link/cli.h"
#include "link/protocol.h"
#include "runtime/app.h"
#include "runtime/clock_testutil.h"
#include "runtime/timer.h"

namespace {

using namespace tavtest;

// GPIO ids of the keys, in the order of the key table.
constexpr uint32_t KEY_PIN[KEY_COUNT] = {0x101, 0x102, 0x103, 0x104, 0x105,
                                         0x106, 0x107, 0x108, 0x109};

class SimkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_clock_install();
    timer_queue_reset();
    app_reset();
    cli_table_init();
    ASSERT_TRUE(gpio.ok());
    ASSERT_GE(gpio_init(), 0);
    static const char *const names[KEY_COUNT] = {"KEY_U", "KEY_D", "KEY_L", "KEY_R",    "KEY_1",
                                                 "KEY_2", "KEY_3", "KEY_4", "KEY_ENTER"};
    for (int i = 0; i < KEY_COUNT; i++) {
      char id[16];
      snprintf(id, sizeof id, "0x%x", KEY_PIN[i]);
      setenv(names[i], id, 1);
    }
    // The pins must be in the environment before this call, which stores them as numbers in
    // key_pin; that is why the loop after it can unset them.
    simkey = dev_create();
    ASSERT_NE(simkey, nullptr);
    for (int i = 0; i < KEY_COUNT; i++) unsetenv(names[i]);
  }

  void TearDown() override {
    for (Cli *cli : clis) test_cli_free(cli);
    if (simkey) {
      // The timers go before the keypad, since their context is the keypad itself and it holds the
      // pointers needed to free them.
      timer_free(simkey->scan_timer);
      timer_free(simkey->release_timer);
      free(simkey);
    }
    gpio_close();
    timer_queue_reset();
    app_reset();
    fake_clock_uninstall();
  }

  Cli *channel(int index, unsigned configured_id = 0) {
    Cli *cli = test_cli_new(index, {.configured_id = configured_id, .server = &server.addr()});
    clis.push_back(cli);
    return cli;
  }
  void channels(int first, int last) {
    for (int i = first; i <= last; i++) channel(i);
  }

  void down(int key) { gpio.set_level(KEY_PIN[key], 0); }
  void up(int key) { gpio.set_level(KEY_PIN[key], 1); }
  // Calls the scan directly, so the fake clock stands still and no deadline comes nearer.
  void scans(int n) {
    for (int i = 0; i < n; i++) key_detecting(simkey);
  }
  // A press long enough for any key to act, then a full release.
  void tap(int key) {
    down(key);
    scans(3);
    up(key);
    scans(3);
  }

  // Slots whose LED line was last driven to 1.
  std::set<int> lit() const {
    // The last write to a line decides, because group_mark writes 0 to every channel before it
    // writes 1 to the chosen ones. The LED line is 0x1000 plus the slot, so 0x103D is slot 61.
    std::map<uint32_t, int> last;
    for (auto &w : gpio.writes()) last[w.first] = w.second;
    std::set<int> out;
    for (auto &[id, level] : last)
      if (id > 0x1000 && id <= 0x1000 + CLI_MAX && level == 1)
        out.insert(static_cast<int>(id - 0x1000));
    return out;
  }
  std::set<int> slots(int first) const { return {first, first + 1, first + 2, first + 3}; }

  TempRoot root;
  LogCapture log;
  TestGpioController gpio;
  UdpSink server;
  Simkey *simkey = nullptr;
  std::vector<Cli *> clis;
};

TEST_F(SimkeyTest, CreateReadsKeysAndArmsTheScan) {
  for (int i = 0; i < KEY_COUNT; i++) EXPECT_EQ(simkey->key_pin[i], KEY_PIN[i]);
  EXPECT_STREQ(simkey->scan_timer->name, "key_detecting");
  EXPECT_EQ(timer_ms_left(simkey->scan_timer), 20);
  EXPECT_STREQ(simkey->release_timer->name, "key_released");
  EXPECT_FALSE(timer_armed(simkey->release_timer));
  EXPECT_EQ(simkey->selecting, 0);

  // Every 20 ms all nine keys are read, in table order.
  int before = gpio.reads();
  // One scan falls due every 20 ms, so 100 ms gives five scans of nine reads, 45 in all.
  fake_time_passes(100, 1);
  EXPECT_EQ(gpio.reads() - before, 5 * KEY_COUNT);
  EXPECT_TRUE(timer_armed(simkey->scan_timer));
}

TEST_F(SimkeyTest, ArrowsMoveTheSelectedGroup) {
  channels(1, 8);
  channels(61, 68);
  channels(125, 128);
  // The first slot is 64 * col + 4 * row + 1: two presses of KEY_UP go to row 0 and then wrap to
  // row 15, which gives 60 + 1 = 61.
  struct Case {
    std::vector<int> keys;
    int row, col, first_slot;
  } cases[] = {
      {{KEY_UP}, 0, 0, 1},
      {{KEY_UP, KEY_UP}, 15, 0, 61},
      {{KEY_UP, KEY_UP, KEY_RIGHT}, 15, 1, 125},
      {{KEY_LEFT}, 0, 1, 65},
      {{KEY_RIGHT}, 0, 1, 65},
      {{KEY_LEFT, KEY_LEFT}, 0, 0, 1},
      {{KEY_DOWN}, 0, 0, 1},
      {{KEY_DOWN, KEY_DOWN}, 1, 0, 5},
      {{KEY_UP, KEY_UP, KEY_DOWN}, 0, 0, 1},
      {{KEY_RIGHT, KEY_DOWN}, 1, 1, 69},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("case ending at slot " + std::to_string(c.first_slot));
    key_released(simkey);  // back to idle
    for (int key : c.keys) tap(key);
    EXPECT_EQ(simkey->row, c.row);
    EXPECT_EQ(simkey->col, c.col);
    EXPECT_NE(simkey->selecting, 0);
    EXPECT_TRUE(timer_armed(simkey->release_timer));
    // Exactly the group's LEDs are marked (slots 69..72 have no channel).
    std::set<int> want;
    // For the group at slot 69 the wanted set is empty, which also proves that the group lit
    // before it went dark.
    for (int s : slots(c.first_slot))
      if (cli_table_find(s)) want.insert(s);
    EXPECT_EQ(lit(), want);
  }
  EXPECT_TRUE(log.has("key up, row=15 col=0"));
  EXPECT_TRUE(log.has("key right, row=15 col=1"));
  EXPECT_TRUE(log.has("key left, row=0 col=1"));
  EXPECT_TRUE(log.has("key down, row=1 col=0"));
}

TEST_F(SimkeyTest, ArrowActsAtSecondScanSlotKeyAtThirdOnlyOnce) {
  channels(1, 4);
  down(KEY_UP);
  scans(1);
  EXPECT_EQ(simkey->selecting, 0);
  scans(1);
  EXPECT_EQ(log.count("key up"), 1);
  scans(50);  // held for a second: no repeat
  EXPECT_EQ(log.count("key up"), 1);
  up(KEY_UP);
  scans(3);

  down(KEY_1);
  scans(2);
  EXPECT_EQ(log.count("POWER_OFF"), 0);
  scans(1);
  EXPECT_EQ(log.count("id:1 POWER_OFF"), 1);
  scans(50);
  // The shorter text matches both POWER_OFF and POWER_ON, so a repeat that switched the slot back
  // on would be counted too.
  EXPECT_EQ(log.count("POWER_"), 1);
}

TEST_F(SimkeyTest, KeyHeldForeverNeverActsAgain) {
  // Counts as after 2^31 scans of 20 ms, some 500 days of a stuck key.
  channels(1, 4);
  tap(KEY_UP);
  down(KEY_1);
  scans(3);
  // The first of the next five scans brings the count to INT_MAX and the other four must leave it
  // there; a count that wrapped to negative would fail the check below.
  simkey->press_count[KEY_1] = INT_MAX - 1;
  scans(5);
  EXPECT_GT(simkey->press_count[KEY_1], 3);
  EXPECT_EQ(log.count("id:1 POWER_"), 1);
}

TEST_F(SimkeyTest, ActionsComeOnTheTwentyMillisecondScan) {
  channels(1, 4);
  fake_time_passes(5, 1);  // the press falls between two scans
  down(KEY_UP);
  fake_time_passes(15, 1);  // first scan that sees it
  EXPECT_FALSE(log.has("key up"));
  fake_time_passes(20, 1);
  EXPECT_TRUE(log.has("key up"));
  up(KEY_UP);
  // The scans at 60, 80 and 100 ms see KEY_UP released and end its press; KEY_2 then acts at its
  // third scan, at 160 ms.
  fake_time_passes(60, 1);
  down(KEY_2);
  fake_time_passes(40, 1);
  EXPECT_FALSE(log.has("POWER_OFF"));
  fake_time_passes(20, 1);
  EXPECT_TRUE(log.has("id:2 POWER_OFF"));
}

TEST_F(SimkeyTest, BounceOfTwoScansIsOnePressThreeEndIt) {
  channels(1, 4);
  tap(KEY_UP);
  down(KEY_1);
  scans(3);
  EXPECT_EQ(log.count("id:1 POWER_"), 1);
  up(KEY_1);
  // The count stays at 3 over these two scans and goes on to 4, 5 and 6, so the key does not match
  // 3 again; after three released scans it starts from 0.
  scans(2);
  down(KEY_1);
  scans(3);
  EXPECT_EQ(log.count("id:1 POWER_"), 1);
  up(KEY_1);
  scans(3);
  down(KEY_1);
  scans(3);
  EXPECT_EQ(log.count("id:1 POWER_"), 2);
}

TEST_F(SimkeyTest, SlotKeySwitchesAndTogglesHeldOff) {
  channels(1, 4);
  Cli *c2 = channel(75, 3);  // (column 1, row 2), slot key 3
  tap(KEY_2);                // idle: nothing
  EXPECT_FALSE(log.has("POWER"));
  EXPECT_TRUE(server.take().empty());

  tap(KEY_UP);
  Cli *c1 = cli_table_find(2);
  tap(KEY_2);
  EXPECT_TRUE(log.has("id:2 POWER_OFF"));
  EXPECT_EQ(c1->held_off, 1);
  EXPECT_STREQ(getenv("S2_P"), "0");
  EXPECT_EQ(gpio.writes_of(test_pwd_pin(2)).back(), 1);  // unpowered
  EXPECT_EQ(gpio.writes_of(test_rst_pin(2)).back(), 0);
  auto sent = server.take(500);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].type, MSG_SIM_OFF);
  EXPECT_EQ(sent[0].id, 2u);
  EXPECT_TRUE(timer_armed(simkey->release_timer));

  tap(KEY_2);
  EXPECT_TRUE(log.has("id:2 POWER_ON"));
  EXPECT_EQ(c1->held_off, 0);
  fake_time_passes(1000, 10);  // the reset sequence powers the slot again
  EXPECT_STREQ(getenv("S2_P"), "1");
  sent = server.take(500);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].type, MSG_SIM_ON);

  // Any other value of held_off counts as set.
  tap(KEY_LEFT);
  tap(KEY_DOWN);
  tap(KEY_DOWN);
  ASSERT_EQ(simkey->row, 2);
  ASSERT_EQ(simkey->col, 1);
  // 7 is neither of the values handle_key_x writes; the key must still power the slot on and store
  // 0.
  c2->held_off = 7;
  tap(KEY_3);
  EXPECT_TRUE(log.has("id:3075 POWER_ON"));
  EXPECT_EQ(c2->held_off, 0);
  tap(KEY_4);  // slot 76 has no channel
  EXPECT_EQ(log.count("POWER_"), 3);
}

TEST_F(SimkeyTest, EnterSwitchesOnlyAnAgreeingGroup) {
  channels(1, 4);
  channels(5, 7);  // slot 8 missing
  tap(KEY_UP);
  // Set by hand so that the four agree on being off and ENTER has to power them on.
  for (int s = 1; s <= 4; s++) cli_table_find(s)->held_off = 1;
  log.clear();
  tap(KEY_ENTER);
  EXPECT_EQ(log.count("POWER_ON"), 4);
  std::string t = log.text();
  size_t p1 = t.find("id:1 POWER_ON"), p4 = t.find("id:4 POWER_ON");
  EXPECT_LT(p1, t.find("id:2 POWER_ON"));
  EXPECT_LT(t.find("id:3 POWER_ON"), p4);
  for (int s = 1; s <= 4; s++) EXPECT_EQ(cli_table_find(s)->held_off, 0);
  EXPECT_TRUE(timer_armed(simkey->release_timer));

  // One slot differs: nothing, and the selection stays without a deadline.
  cli_table_find(3)->held_off = 1;
  log.clear();
  tap(KEY_ENTER);
  EXPECT_FALSE(log.has("POWER"));
  EXPECT_FALSE(timer_armed(simkey->release_timer));
  EXPECT_NE(simkey->selecting, 0);
  EXPECT_EQ(lit(), slots(1));

  // A slot without a channel: nothing either.
  tap(KEY_DOWN);
  tap(KEY_ENTER);
  EXPECT_FALSE(log.has("POWER"));

  // ENTER while idle only resets the position.
  key_released(simkey);
  // The idle keypad already has row 0, so only a different value makes the reset visible.
  simkey->row = 5;
  tap(KEY_ENTER);
  EXPECT_EQ(simkey->row, 0);
  EXPECT_FALSE(log.has("POWER"));
}

TEST_F(SimkeyTest, HeldArrowAndSameScanKeysLetOneAct) {
  channels(1, 4);
  down(KEY_UP);
  scans(2);
  down(KEY_1);
  // KEY_1 reaches 3 on the third of these scans, while KEY_UP is held, and has passed it by the
  // fifth.
  scans(5);
  EXPECT_FALSE(log.has("POWER"));
  up(KEY_UP);
  up(KEY_1);
  scans(3);

  down(KEY_1);
  down(KEY_2);
  // Both keys reach 3 in the same scan and the lower index wins; KEY_2 stands at 4 in the next one
  // and cannot act in this press.
  scans(6);
  EXPECT_EQ(log.count("id:1 POWER_OFF"), 1);
  EXPECT_FALSE(log.has("id:2 POWER"));
}

TEST_F(SimkeyTest, SelectionIsDroppedFiveMinutesAfterTheLastAction) {
  channels(1, 4);
  tap(KEY_UP);
  tap(KEY_1);  // re-arms the five minutes
  // Only the release deadline matters here; the scan is not needed.
  timer_stop(simkey->scan_timer);
  // The taps did not move the clock, so the five minutes run from its present reading: 299 s leave
  // the selection in place and one more second ends it.
  fake_time_passes(299000, 1000);
  EXPECT_FALSE(log.has("key released!"));
  EXPECT_EQ(lit(), slots(1));
  fake_time_passes(1000, 1000);
  EXPECT_EQ(log.count("key released!"), 1);
  EXPECT_TRUE(lit().empty());
  EXPECT_EQ(simkey->selecting, 0);
  EXPECT_FALSE(timer_armed(simkey->release_timer));
  // Ten more minutes show that the deadline fires once per selection, as key_released stops its
  // own timer.
  fake_time_passes(600000, 10000);
  EXPECT_EQ(log.count("key released!"), 1);
}

}  // namespace
