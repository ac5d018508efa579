// The SIM slots: a pseudo-terminal per slot with its virtual card behind
// the master, the card's power, reset and LED lines, and the bytes each way.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tools/board/vsim.h"
#include "tools/fd.h"
#include "tools/gsmtap/gsmtap_sim.h"

namespace tav_board {

class Layout;

struct Pending {
  uint64_t at;
  vsim::Bytes bytes;
};

struct Slot {
  int index = 0;
  tools::Fd master, slave;
  std::string pts, link;
  std::unique_ptr<vsim::Card> card;
  bool present = false;
  int power = 1, reset = 0, led = 0;
  uint32_t pwd_id = 0, rst_id = 0, led_id = 0;  // from the pin map
  uint64_t to_card = 0, from_card = 0, lost = 0;
  int atr_count = 0;
  std::deque<Pending> out;  // the card's answers not yet due

  bool powered() const { return present && power == 0; }
};

class Slots {
 public:
  Slots(bool verbose, tav_trace::GsmtapSim &gsmtap) : verbose_(verbose), gsmtap_(gsmtap) {}

  // Slots 1..count, the cards given in theirs, the rest empty (holding
  // their default card for an insert); dev/tav<N> links under the layout.
  bool create(int count, const std::vector<vsim::CardProfile> &cards, Layout &layout);
  // Closes both ends of every pseudo-terminal.
  void clear() { slots_.clear(); }

  size_t size() const { return slots_.size(); }
  Slot &operator[](size_t i) { return slots_[i]; }
  const Slot &operator[](size_t i) const { return slots_[i]; }
  std::vector<Slot>::iterator begin() { return slots_.begin(); }
  std::vector<Slot>::iterator end() { return slots_.end(); }
  std::vector<Slot>::const_iterator begin() const { return slots_.begin(); }
  std::vector<Slot>::const_iterator end() const { return slots_.end(); }

  // Bytes the daemon wrote to the slot's line.
  void on_master(Slot &s);
  void set_power(Slot &s, int level);
  void set_reset(Slot &s, int level);
  void insert(Slot &s);
  void remove(Slot &s);
  // Sends the answers now due.
  void run_timers(uint64_t now);
  // The earliest answer due, or limit.
  uint64_t next_deadline(uint64_t limit) const;

 private:
  void send_card_bytes(Slot &s, const vsim::Bytes &b);
  void queue_emissions(Slot &s, std::vector<vsim::Emission> em);
  void drop_pending(Slot &s) { s.out.clear(); }
  // What the card sent before a reset or power-off and nobody read is gone
  // from the line, so the answer-to-reset that follows starts a read (a
  // daemon that restarted would otherwise first read the old session's
  // bytes).
  void discard_unread(Slot &s);

  std::vector<Slot> slots_;
  bool verbose_;
  tav_trace::GsmtapSim &gsmtap_;
};

}  // namespace tav_board
