// The front-panel keypad: four arrows select a group of four slots (marked on
// their LEDs), slot keys switch one slot of the group, ENTER the whole group.
#pragma once

#include <cstdint>

#include "runtime/timer.h"

struct Cli;

enum : int {
  KEY_UP,
  KEY_DOWN,
  KEY_LEFT,
  KEY_RIGHT,
  KEY_1,
  KEY_2,
  KEY_3,
  KEY_4,
  KEY_ENTER,
  KEY_COUNT
};

struct Simkey {
  Timer *scan_timer;     // 20 "key_detecting"
  Timer *release_timer;  // 300000 "key_released"
  uint32_t key_pin[KEY_COUNT];
  int col;
  int row;
  int press_count[KEY_COUNT];
  int release_count[KEY_COUNT];
  int selecting;
};

Simkey *dev_create();
void key_detecting(Simkey *simkey);
void handle_key_up(Simkey *simkey);
void handle_key_down(Simkey *simkey);
void handle_key_left(Simkey *simkey);
void handle_key_right(Simkey *simkey);
void handle_key_x(Simkey *simkey, int k);
void handle_key_enter(Simkey *simkey);
void key_released(Simkey *simkey);
Cli *group_member(Simkey *simkey, int k);
void group_mark(Simkey *simkey, int level);
int group_agrees(Simkey *simkey);
