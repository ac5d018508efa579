/*
 * Maps line ids to slot lines and keys, and routes GPIO reads and writes through that map.
 * read_pin_map fills it once the slots exist; read and write then look an id up in lines_ and
 * reach its level in Slots or Keys, while ids outside the map live in other_lines_.
 */
#include "tools/board/lines.h"

#include <stdlib.h>

#include "tools/board/keys.h"
#include "tools/board/log.h"
#include "tools/board/slots.h"

namespace tav_board {

void Lines::read_pin_map(const std::map<std::string, std::string> &cfg) {
  // Base 0 accepts decimal, 0x hex and octal, so "010" gives 8. A missing or empty value leaves
  // that line unmapped.
  auto num = [&](const std::string &key, uint32_t &out) {
    auto it = cfg.find(key);
    if (it == cfg.end() || it->second.empty()) return false;
    out = uint32_t(strtoul(it->second.c_str(), nullptr, 0));
    return true;
  };
  // The first claim on an id wins: emplace leaves the earlier entry in place.
  auto claim = [&](uint32_t id, Ref ref, const char *what) {
    if (!lines_.emplace(id, ref).second)
      logf("line 0x%08x (%s) collides with another line", id, what);
  };
  for (Slot &s : slots_) {
    // With PWD1 = 0x101, slot 1 gets 0x10000101 and slot 33, also at position 1, gets 0x20000101.
    int k = position(s.index);
    uint32_t line;
    if (num("PWD" + std::to_string(k), line))
      claim(s.pwd_id = bank_bit(s.index) + line, {Kind::Power, s.index}, "power");
    if (num("RST" + std::to_string(k), line))
      claim(s.rst_id = bank_bit(s.index) + line, {Kind::Reset, s.index}, "reset");
    if (num("LED" + std::to_string(k), line))
      claim(s.led_id = bank_bit(s.index) + line, {Kind::Led, s.index}, "LED");
  }
  for (int i = 0; i < KEY_COUNT; ++i) {
    uint32_t id;
    if (num(KEYS[i].config_key, id)) {
      keys_[i].id = id;
      claim(id, {Kind::Key, i}, KEYS[i].config_key);
    }
  }
}

int Lines::read(uint32_t id) const {
  auto it = lines_.find(id);
  if (it == lines_.end()) {
    auto o = other_lines_.find(id);
    return o == other_lines_.end() ? 0xFF : o->second;  // nothing stored: the preset stays
  }
  const Ref &r = it->second;
  // Keys are active low: a pressed key reads 0.
  if (r.kind == Kind::Key) return keys_[r.slot].pressed ? 0 : 1;
  const Slot &s = slots_[size_t(r.slot - 1)];
  return r.kind == Kind::Power ? s.power : r.kind == Kind::Reset ? s.reset : s.led;
}

int Lines::write(uint32_t id, int level) {
  auto it = lines_.find(id);
  if (it == lines_.end()) {
    logf("gpio: write 0x%08x = %d to a line the board does not have", id, level);
    other_lines_[id] = level;
    return 0;
  }
  const Ref &r = it->second;
  if (r.kind == Kind::Key) {
    logf("gpio: write 0x%08x = %d to input line %s ignored", id, level, KEYS[r.slot].config_key);
    return 0;
  }
  Slot &s = slots_[size_t(r.slot - 1)];
  if (verbose_)
    logf("slot %d: %s = %d", s.index,
         r.kind == Kind::Power   ? "power"
         : r.kind == Kind::Reset ? "reset"
                                 : "LED",
         level);
  // Power and reset go through Slots because a change of level also drives the card; the LED level
  // is only stored.
  if (r.kind == Kind::Power)
    slots_.set_power(s, level);
  else if (r.kind == Kind::Reset)
    slots_.set_reset(s, level);
  else
    s.led = level;
  return 0;
}

}  // namespace tav_board
