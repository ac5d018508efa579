// The front panel's keys: their names, store keys and default lines, and
// which of them read pressed.
#pragma once

#include <cstdint>
#include <string>

namespace tav_board {

struct KeyDef {
  const char *name;        // as the control commands take it
  const char *config_key;  // store key holding its GPIO id
  uint32_t default_id;     // used whole, no bank bit
};
// Up, down, left, right, 1..4, ENTER: the keypad's order.
constexpr int KEY_COUNT = 9;
extern const KeyDef KEYS[KEY_COUNT];
// The key's index, or -1; takes "up", "U", "KEY_U" in any case.
int key_index(std::string name);

struct Key {
  uint32_t id = 0;  // its line, from the pin map
  bool pressed = false;
  uint64_t release_at = 0;  // 0: held until released
};

class Keys {
 public:
  explicit Keys(bool verbose) : verbose_(verbose) {}

  Key &operator[](int i) { return keys_[i]; }
  const Key &operator[](int i) const { return keys_[i]; }

  // Pressed for ms milliseconds, or until released when ms is 0.
  void press(int i, uint64_t ms, uint64_t now);
  void release(int i);
  // Releases the presses whose time is up.
  void run_timers(uint64_t now);
  // The earliest release due, or limit.
  uint64_t next_deadline(uint64_t limit) const;

 private:
  Key keys_[KEY_COUNT];
  bool verbose_;
};

}  // namespace tav_board
