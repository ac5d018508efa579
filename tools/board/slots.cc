/*
 * Runs the virtual cards behind pseudo-terminals. Bytes read from a master go to the slot's card,
 * whose answers are sent at once or queued in the slot's out until run_timers finds them due.
 * Power and reset levels start, stop and reset the card and drop queued answers. create must
 * succeed before the other calls, and the board's loop uses next_deadline to know when to wake.
 */
#include "tools/board/slots.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "tools/board/cardfile.h"
#include "tools/board/layout.h"
#include "tools/board/log.h"

namespace tav_board {

bool Slots::create(int count, const std::vector<vsim::CardProfile> &cards, Layout &layout) {
  slots_.resize(size_t(count));
  std::map<int, const vsim::CardProfile *> given;
  // If a slot is listed twice, the later card wins.
  for (const auto &c : cards) given[c.slot] = &c;
  for (int i = 1; i <= count; ++i) {
    Slot &s = slots_[size_t(i - 1)];
    s.index = i;
    auto it = given.find(i);
    s.present = it != given.end();
    s.card = std::make_unique<vsim::Card>(s.present ? *it->second : vsim::default_card(i));

    s.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    if (!s.master.ok() || grantpt(s.master.get()) < 0 || unlockpt(s.master.get()) < 0 ||
        ptsname_r(s.master.get(), name, sizeof name) != 0) {
      logf("slot %d: cannot create a pseudo-terminal: %s", i, strerror(errno));
      return false;
    }
    // The board serves everything from one loop, so a read or write on the master must not block
    // it.
    fcntl(s.master.get(), F_SETFL, fcntl(s.master.get(), F_GETFL) | O_NONBLOCK);
    s.pts = name;
    // The board holds the slave open itself, so the line never hangs up when
    // the daemon closes its end.
    s.slave.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    termios t;
    if (!s.slave.ok() || tcgetattr(s.slave.get(), &t) < 0) {
      logf("slot %d: cannot open %s: %s", i, name, strerror(errno));
      return false;
    }
    // Without raw mode the terminal would echo the card's bytes back to the master and turn 0x0d
    // into 0x0a.
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL;
    tcsetattr(s.slave.get(), TCSANOW, &t);
    s.link = layout.path("dev/tav") + std::to_string(i);
    // A link left by an earlier run would make symlink fail.
    unlink(s.link.c_str());
    if (symlink(name, s.link.c_str()) < 0) {
      logf("cannot link %s: %s", s.link.c_str(), strerror(errno));
      return false;
    }
    layout.created(s.link);
  }
  return true;
}

void Slots::discard_unread(Slot &s) { tcflush(s.slave.get(), TCIFLUSH); }

void Slots::on_master(Slot &s) {
  uint8_t buf[4096];
  ssize_t n = read(s.master.get(), buf, sizeof buf);
  if (n <= 0) return;
  s.to_card += uint64_t(n);
  if (verbose_) logf("slot %d: to card %s", s.index, hex_spaced(buf, size_t(n)).c_str());
  if (!s.powered()) return;  // nothing there to hear it
  gsmtap_.to_card(uint32_t(s.index), buf, size_t(n));
  // Copied before feed changes it, so that only a switch to PPS is logged.
  std::string before = s.card->last_command();
  queue_emissions(s, s.card->feed(std::span<const uint8_t>(buf, size_t(n))));
  if (s.card->last_command() == "PPS" && before != "PPS")
    logf("slot %d: PPS %s", s.index, hex_spaced(buf, size_t(n)).c_str());
}

void Slots::queue_emissions(Slot &s, std::vector<vsim::Emission> em) {
  uint64_t now = now_ms();
  // Delays add up, each counted from the answer before it. At 1000 with an empty queue, delays 0,
  // 50 and 20 send the first now and queue the others for 1050 and 1070. An answer never overtakes
  // a queued one, so the queue stays sorted and its front is the earliest.
  uint64_t at = s.out.empty() ? now : s.out.back().at;
  for (vsim::Emission &e : em) {
    at += e.delay_ms;
    if (at <= now && s.out.empty())
      send_card_bytes(s, e.bytes);
    else
      s.out.push_back({at, std::move(e.bytes)});
  }
}

void Slots::send_card_bytes(Slot &s, const vsim::Bytes &b) {
  // What the line does not take is not retried: if 6 of 10 bytes fit, from_card grows by 6 and
  // lost by 4.
  ssize_t n = write(s.master.get(), b.data(), b.size());
  size_t sent = n > 0 ? size_t(n) : 0;
  s.from_card += sent;
  s.lost += b.size() - sent;
  gsmtap_.from_card(uint32_t(s.index), b.data(), sent);
  if (verbose_) logf("slot %d: from card %s", s.index, hex_spaced(b.data(), b.size()).c_str());
}

void Slots::set_power(Slot &s, int level) {
  bool was = s.powered();
  s.power = level;
  // Level 0 is on. Repeating a level, or writing to an empty slot, leaves the card alone.
  if (was == s.powered()) return;
  if (s.powered()) {
    s.card->power_on();
  } else {
    s.card->power_off();
    drop_pending(s);
    discard_unread(s);
  }
}

void Slots::set_reset(Slot &s, int level) {
  int was = s.reset;
  s.reset = level;
  if (!s.powered()) return;
  // Only a rise from 0 on a powered card yields an answer-to-reset; older answers are dropped
  // first so they cannot follow it.
  if (was == 0 && level != 0) {
    drop_pending(s);
    vsim::Bytes atr = s.card->reset();
    ++s.atr_count;
    logf("slot %d: answer-to-reset %s", s.index, hex_spaced(atr.data(), atr.size()).c_str());
    send_card_bytes(s, atr);
  } else if (was != 0 && level == 0) {
    // Held in reset: the card stops and forgets its session.
    s.card->power_off();
    s.card->power_on();
    drop_pending(s);
    discard_unread(s);
  }
}

void Slots::insert(Slot &s) {
  s.present = true;
  // Sends nothing yet: the answer-to-reset waits for the next rise of the reset line.
  if (s.powered()) s.card->power_on();
}

void Slots::remove(Slot &s) {
  s.card->power_off();
  drop_pending(s);
  s.present = false;
}

void Slots::run_timers(uint64_t now) {
  for (Slot &s : slots_) {
    while (!s.out.empty() && s.out.front().at <= now) {
      send_card_bytes(s, s.out.front().bytes);
      s.out.pop_front();
    }
  }
}

// May return a time already past, which the loop turns into a zero timeout.
uint64_t Slots::next_deadline(uint64_t limit) const {
  for (const Slot &s : slots_)
    if (!s.out.empty()) limit = std::min(limit, s.out.front().at);
  return limit;
}

}  // namespace tav_board
