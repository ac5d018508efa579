// The cards' identity: when a slot's card first answers, after every
// answer-to-reset that differs from the one whose card was last read there,
// and after one this server did not ask for or that follows a power or
// device report or a lost channel (a card is only swapped while the slot
// is off or the board down, and cards of one batch answer alike), ICCID (EF 2FE2) and IMSI (EF
// 6F07) are read in the background, after the PPS a job asks by default, so that the next job goes
// on with the card as the read leaves it (no reset, no PPS). The read takes a card only while
// nobody else has it, and a job or request that wants it meanwhile gets it at the end of the read's
// current exchange (Channel::card_wanted), waiting between commands as a job leaves it, so it goes
// on without a reset; a read given up, failed or not yet possible is tried again later.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "tools/server/server.h"
#include "tools/server/t0.h"

namespace tav {

// A read given up or failed is tried again after this long.
constexpr int64_t IDENTITY_RETRY_MS = 2000;
constexpr int64_t IDENTITY_CMD_TIMEOUT_MS = 3000;
// A read starts once the slot has held its card this long: a daemon that
// starts answers every slot's reset in a burst, and reads among them would
// delay the answers still due.
constexpr int64_t IDENTITY_SETTLE_MS = 2000;
// Reads running at once on one board, so a whole board is never busy with them.
constexpr int IDENTITY_PER_BOARD = 8;

class CardIdentity : public ServerListener {
 public:
  // The identity of a card just read; previous is the ICCID read in the
  // slot before ("" when none).
  using Done = std::function<void(Channel &ch, const std::string &previous)>;
  // known_atr: the answer-to-reset (hex) of the card last read in a slot,
  // and its ICCID and IMSI, as a registry remembers them: a card that
  // answers with it again needs no read.
  struct Known {
    std::string atr, iccid, imsi;
  };

  CardIdentity(Loop &loop, Server &server, Done done);
  ~CardIdentity() override;
  CardIdentity(const CardIdentity &) = delete;
  CardIdentity &operator=(const CardIdentity &) = delete;

  void remember(uint32_t channel, Known known) { known_[channel] = std::move(known); }
  // A job read the card's identity itself: no read of ours is needed.
  void learned(Channel &ch, const std::string &iccid, const std::string &imsi);
  uint64_t reads_done() const { return reads_done_; }
  uint64_t reads_given_up() const { return given_up_; }

  void on_channel(Channel &ch) override;
  void on_atr(Channel &ch) override;
  void on_sim_data(Channel &ch, const Bytes &b) override;
  void on_report(Channel &ch, uint8_t type) override;
  void on_lost(Channel &ch) override;

 private:
  struct Read {
    bool wanted = false;   // the card in the slot has not been read yet
    bool unsure = false;   // the card may have been swapped since it was read
    bool running = false;  // the read has the card
    bool pps = false;      // its PPS is under way
    int64_t pps_deadline = 0;
    Bytes pps_buf;
    size_t step = 0;
    uint16_t df = 0;  // the DF the card has selected
    int64_t retry_at = 0;
    T0Terminal term;
    std::string iccid, imsi;
  };

  void tick();
  void start(Channel &ch, Read &r, int64_t now);
  void send_step(Channel &ch, Read &r, int64_t now);
  void step_done(Channel &ch, Read &r, int64_t now);
  void hand_over(Channel &ch, Read &r, int64_t now);
  void give_up(Channel &ch, Read &r, int64_t now);

  Loop &loop_;
  Server &server_;
  Done done_;
  std::map<uint32_t, Read> reads_;
  std::map<uint32_t, Known> known_;
  std::map<uint32_t, int> running_;  // reads under way per board
  Loop::TimerId timer_ = 0;
  uint64_t reads_done_ = 0, given_up_ = 0;
};

}  // namespace tav
