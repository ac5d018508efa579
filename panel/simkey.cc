// The front-panel keypad. The nine key lines are scanned every 20 ms; an
// arrow acts at its second pressed scan, a slot key or ENTER at its third,
// and a press only ends after three released scans in a row, so contact
// bounce never starts a new one. At most one key acts per scan.

#include "panel/simkey.h"

#include <stdlib.h>

#include <climits>

#include "gpio/gpio.h"
#include "link/cli.h"
#include "runtime/log.h"
#include "runtime/syscfg.h"
#include "runtime/timer.h"

namespace {

constexpr uint32_t SCAN_MS = 20;
constexpr uint32_t RELEASE_MS = 300000;
// Sixteen rows in two columns of four slots give slots 1 to 128: the last group, col 1 and row 15,
// starts at 64 + 60 + 1 = 125.
constexpr int ROWS = 16;
constexpr int COLS = 2;

// Must keep the order of the KEY_ enum: the position of a name is the index under which
// key_pin_take stores its line.
const char *const key_names[KEY_COUNT] = {"KEY_U", "KEY_D", "KEY_L", "KEY_R",    "KEY_1",
                                          "KEY_2", "KEY_3", "KEY_4", "KEY_ENTER"};

void scan_handler(void *simkey) { key_detecting(static_cast<Simkey *>(simkey)); }
void release_handler(void *simkey) { key_released(static_cast<Simkey *>(simkey)); }

void arm(Timer *timer) {
  if (timer) timer_start(timer, -1);
}

void disarm(Timer *timer) {
  if (timer) timer_stop(timer);
}

// The key lines, asked for together; a key without a value keeps line 0.
void key_pin_take(void *simkey, int i, const char *v) {
  if (v && *v)
    static_cast<Simkey *>(simkey)->key_pin[i] = static_cast<uint32_t>(strtoul(v, nullptr, 0));
}

// First slot of the selected group.
int group_first(const Simkey *simkey) { return 64 * simkey->col + 4 * simkey->row + 1; }

// A table entry whose own index is not the slot asked for counts as no channel, so callers test
// only for null.
Cli *slot_channel(int slot) {
  Cli *cli = cli_table_find(slot);
  return cli && cli->index == slot ? cli : nullptr;
}

// The part every arrow shares before its message.
void select_group(Simkey *simkey) {
  // Row and col must already be final here, because group_mark works out the slots from them.
  simkey->selecting = 4;
  group_mark(simkey, 1);
}

}  // namespace

Simkey *dev_create() {
  Simkey *simkey = static_cast<Simkey *>(calloc(1, sizeof(Simkey)));
  if (!simkey) {
    LOG_SYSERR();
    return nullptr;
  }
  syscfg_get_each(key_names, KEY_COUNT, key_pin_take, simkey);
  simkey->scan_timer = timer_new(SCAN_MS, simkey, scan_handler, "key_detecting");
  arm(simkey->scan_timer);
  simkey->release_timer = timer_new(RELEASE_MS, simkey, release_handler, "key_released");
  return simkey;
}

void key_detecting(Simkey *simkey) {
  disarm(simkey->scan_timer);

  int level[KEY_COUNT];
  read_gpio_each(simkey->key_pin, KEY_COUNT, level);
  bool pressed[KEY_COUNT];
  for (int i = 0; i < KEY_COUNT; i++) pressed[i] = level[i] == 0;

  for (int i = 0; i < KEY_COUNT; i++) {
    if (pressed[i]) {
      // A key held (or stuck) for months stops counting instead of
      // overflowing; beyond 3 every count acts alike.
      if (simkey->press_count[i] < INT_MAX) simkey->press_count[i]++;
      simkey->release_count[i] = 0;
    } else if (simkey->press_count[i] != 0) {
      // The count survives one or two released scans, so a slot key that bounces after acting goes
      // on from 3 to 4 and does not match 3 again.
      if (++simkey->release_count[i] > 2) simkey->press_count[i] = 0;
    }
  }

  static void (*const arrows[])(Simkey *) = {handle_key_up, handle_key_down, handle_key_left,
                                             handle_key_right};
  bool held_arrow = false;
  for (int i = KEY_UP; i <= KEY_RIGHT; i++) {
    // A held arrow blocks the arrows after it, the slot keys and ENTER. A key that passes its
    // acting count meanwhile stays silent until it is released and pressed anew.
    if (pressed[i] && simkey->press_count[i] > 1) {
      if (simkey->press_count[i] == 2) arrows[i](simkey);
      held_arrow = true;
      break;
    }
  }
  if (!held_arrow) {
    int acting = -1;
    for (int i = KEY_1; i <= KEY_ENTER; i++) {
      // The pressed test matters: during a released bounce scan the count is still 3, and the key
      // would act a second time.
      if (pressed[i] && simkey->press_count[i] == 3) {
        acting = i;
        break;
      }
    }
    if (acting == KEY_ENTER) {
      handle_key_enter(simkey);
    } else if (acting >= KEY_1) {
      handle_key_x(simkey, acting - KEY_1 + 1);
    }
  }

  // Reached on every path, as nothing above returns early; a return that skipped it would leave
  // the scan timer stopped.
  arm(simkey->scan_timer);
}

void handle_key_up(Simkey *simkey) {
  // From idle the first press picks row 0 instead of moving; the next goes from 0 to -1 and wraps
  // to 15.
  simkey->row = simkey->selecting ? simkey->row - 1 : 0;
  if (simkey->row < 0) simkey->row = ROWS - 1;
  select_group(simkey);
  LOG_MSG("key up, row=%d col=%d", simkey->row, simkey->col);
  arm(simkey->release_timer);
}

void handle_key_down(Simkey *simkey) {
  simkey->row = simkey->selecting ? simkey->row + 1 : 0;
  if (simkey->row > ROWS - 1) simkey->row = 0;
  select_group(simkey);
  LOG_MSG("key down, row=%d col=%d", simkey->row, simkey->col);
  arm(simkey->release_timer);
}

void handle_key_left(Simkey *simkey) {
  // Moves even from idle, where col is 0, so the first press already selects column 1.
  simkey->col = simkey->col - 1;
  if (simkey->col < 0) simkey->col = COLS - 1;
  select_group(simkey);
  LOG_MSG("key left, row=%d col=%d", simkey->row, simkey->col);
  arm(simkey->release_timer);
}

void handle_key_right(Simkey *simkey) {
  simkey->col = simkey->col + 1;
  if (simkey->col > COLS - 1) simkey->col = 0;
  select_group(simkey);
  LOG_MSG("key right, row=%d col=%d", simkey->row, simkey->col);
  arm(simkey->release_timer);
}

void handle_key_x(Simkey *simkey, int k) {
  if (!simkey->selecting) return;
  Cli *cli = group_member(simkey, k);
  if (!cli) return;
  disarm(simkey->release_timer);
  if (cli->held_off == 0) {
    LOG_MSG("id:%d POWER_OFF", cli->id);
    cli_power_off(cli);
  } else {
    LOG_MSG("id:%d POWER_ON", cli->id);
    cli_power_on(cli);
  }
  cli->held_off = cli->held_off == 0 ? 1 : 0;
  arm(simkey->release_timer);
}

void handle_key_enter(Simkey *simkey) {
  // Past this point only handle_key_x starts the deadline again, so a group that does not agree
  // stays selected without one.
  disarm(simkey->release_timer);
  if (!simkey->selecting) {
    simkey->row = 0;
    simkey->col = 0;
    return;
  }
  if (group_agrees(simkey)) {
    for (int k = 1; k <= 4; k++) handle_key_x(simkey, k);
  }
}

void key_released(Simkey *simkey) {
  LOG_MSG("key released!");
  disarm(simkey->release_timer);
  // Comes before row and col are cleared, because group_mark needs them to find the lit group.
  group_mark(simkey, 0);
  simkey->selecting = 0;
  simkey->row = 0;
  simkey->col = 0;
}

Cli *group_member(Simkey *simkey, int k) {
  if (k < 1 || k > 4) return nullptr;
  return slot_channel(group_first(simkey) + k - 1);
}

void group_mark(Simkey *simkey, int level) {
  // Lighting a group first darkens every channel, so the old group need not be remembered; level 0
  // touches the current group alone.
  if (level == 1) {
    for (int i = 1; i <= CLI_MAX; i++) {
      Cli *cli = cli_table_find(i);
      if (cli) sim_led_set(cli, 0);
    }
  }
  int first = group_first(simkey);
  for (int slot = first; slot < first + 4; slot++) {
    Cli *cli = slot_channel(slot);
    if (cli) sim_led_set(cli, level);
  }
}

// Gives 1 only if all four slots have a channel and the same held_off value; 1 and 7 differ here,
// though handle_key_x powers on for both.
int group_agrees(Simkey *simkey) {
  Cli *first = group_member(simkey, 1);
  if (!first) return 0;
  for (int k = 2; k <= 4; k++) {
    Cli *cli = group_member(simkey, k);
    if (!cli || cli->held_off != first->held_off) return 0;
  }
  return 1;
}
