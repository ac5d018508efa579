/*
 * Maps typed key names to table indexes and keeps each key's pressed state with an optional
 * release time. A timed press stores an absolute time; next_deadline tells a caller how long it
 * may sleep, and run_timers then releases what is due. All times passed in must come from one
 * clock.
 */
#include "tools/board/keys.h"

#include <algorithm>
#include <cctype>

#include "tools/board/log.h"

namespace tav_board {

const KeyDef KEYS[KEY_COUNT] = {
    {"up", "KEY_U", 0x401},    {"down", "KEY_D", 0x402}, {"left", "KEY_L", 0x403},
    {"right", "KEY_R", 0x404}, {"1", "KEY_1", 0x405},    {"2", "KEY_2", 0x406},
    {"3", "KEY_3", 0x407},     {"4", "KEY_4", 0x408},    {"enter", "KEY_ENTER", 0x409},
};

int key_index(std::string name) {
  for (char &c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (int i = 0; i < KEY_COUNT; ++i) {
    std::string full = KEYS[i].config_key;
    // Drops the four characters "KEY_", so "KEY_ENTER" also answers to "ENTER"; every config_key
    // must keep that prefix.
    std::string shortname = full.substr(4);
    std::string word = KEYS[i].name;
    for (char &c : word) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (name == full || name == shortname || name == word) return i;
  }
  return -1;
}

void Keys::press(int i, uint64_t ms, uint64_t now) {
  keys_[i].pressed = true;
  // A new press replaces the earlier deadline: 100 ms at 5000 gives 5100.
  keys_[i].release_at = ms ? now + ms : 0;
}

void Keys::release(int i) {
  keys_[i].pressed = false;
  keys_[i].release_at = 0;
}

void Keys::run_timers(uint64_t now) {
  for (int i = 0; i < KEY_COUNT; ++i) {
    Key &k = keys_[i];
    if (k.pressed && k.release_at && k.release_at <= now) {
      release(i);
      if (verbose_) logf("key %s released", KEYS[i].name);
    }
  }
}

uint64_t Keys::next_deadline(uint64_t limit) const {
  for (const Key &k : keys_)
    if (k.pressed && k.release_at) limit = std::min(limit, k.release_at);
  return limit;
}

}  // namespace tav_board
