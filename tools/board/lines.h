// The board's GPIO lines: the pin map from the store keys to the slots'
// power, reset and LED lines and the keys, and the level each line reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tav_board {

class Keys;
class Slots;

// Pin map the board seeds into the store: line numbers of slot position k
// (1..32); the daemon adds the bank bit of the slot's group of 32.
constexpr uint32_t PWD_BASE = 0x100, RST_BASE = 0x200, LED_BASE = 0x300;
constexpr uint32_t BANK_BITS[4] = {0x10000000, 0x20000000, 0x40000000, 0x80000000};

inline uint32_t bank_bit(int slot) { return BANK_BITS[(slot - 1) / 32]; }
inline int position(int slot) { return (slot - 1) % 32 + 1; }

class Lines {
 public:
  Lines(Slots &slots, Keys &keys, bool verbose) : slots_(slots), keys_(keys), verbose_(verbose) {}

  // The slots' and keys' ids from the store keys (PWD<k>, RST<k>, LED<k>,
  // KEY_*) as the daemon will read them; colliding lines are logged.
  void read_pin_map(const std::map<std::string, std::string> &cfg);

  // A read gives 255 for a line never written that the board lacks.
  int read(uint32_t id) const;
  // 0: a write to a line the board lacks is kept, shown and read back.
  int write(uint32_t id, int level);

  // Levels written to lines the board does not have.
  const std::map<uint32_t, int> &other_lines() const { return other_lines_; }

 private:
  enum class Kind { Power, Reset, Led, Key };
  struct Ref {
    Kind kind;
    int slot;  // or the key index
  };

  Slots &slots_;
  Keys &keys_;
  bool verbose_;
  std::map<uint32_t, Ref> lines_;
  std::map<uint32_t, int> other_lines_;
};

}  // namespace tav_board
