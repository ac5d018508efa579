// A card program: the commands a job sends one card, and the run that
// takes the card from its answer-to-reset (or as the job before left it)
// through PPS and the commands, one exchange at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "tools/server/jobs.h"
#include "tools/server/t0.h"

namespace tav {

// A channel that has just appeared is given this long for its card's
// answer-to-reset before the job resets the card itself.
constexpr int64_t ATR_GRACE_MS = 500;
// The daemon ignores a reset request within 500 ms of the start of the
// reset before (its reset window): the next one waits until this long after.
constexpr int64_t RESET_WINDOW_MS = 600;

// The earliest time a reset request is not swallowed by the one before.
int64_t reset_free_at(const Channel &ch);

// How often a card's program runs at most: a command lost on the way (no
// status word came) makes the job reset the card and run the program again.
constexpr int CARD_TRIES = 4;

// The time limit of a command with `data` bytes for the card: the daemon
// writes the header alone, then the data five bytes every 50 ms, and sends
// the answer 100 ms after its last byte; twice that and the channel's round
// trip, and a second for the card, within the job's own limit.
int64_t command_limit(const Channel &ch, size_t data, int64_t job_limit_ms);

// One step of a card program.
struct Op {
  std::string name;
  std::function<Apdu()> make;
  bool get_response = true;
  // The card saying the file is absent skips `skip` more ops instead of
  // failing the card; any other failure fails it as for any op.
  bool optional = false;
  int skip = 0;
  // The command changes the card: once it may have run, the program is not
  // run again (the job fails instead).
  bool writes = false;
  uint16_t df = 0;  // the DF a SELECT makes current; 0 for other commands
  std::function<void(const ApduResult &)> done;
};

// The work on one card: wait for (or provoke) its answer-to-reset, PPS,
// then the commands. A card the server knows to be waiting between commands
// (as the job before left it) is taken as it is: no reset, no PPS, and the
// program starts from the DF the card has selected. Should that go wrong in
// any way, the card is reset and the program runs again from the start.
class CardRun {
 public:
  enum class Phase { Start, WaitAtr, Pps, Cmd, Done };

  CardRun(Server &server, const JobOptions &opt, const Channel &ch, int64_t now)
      : server_(server),
        opt_(opt),
        start_at_(std::max(now, ch.first_seen + ATR_GRACE_MS)),
        started_(now),
        must_reset_(opt.reset_first) {
    uint32_t id = ch.id;
    res_.id = id;
  }

  CardResult &result() { return res_; }
  bool done() const { return phase_ == Phase::Done; }
  void add(Op op) {
    program_.push_back(op);
    ops_.push_back(std::move(op));
  }

  void tick(Channel &ch, int64_t now);

  void on_atr(Channel &ch, int64_t now);

  void on_data(Channel &ch, const Bytes &b, int64_t now);

  void fail(int64_t now, const std::string &why) { end(now, why, false); }
  // Ends at once, or when the exchange under way has its status word.
  void cancel(int64_t now);

 private:
  // The PPS request this job sends after an answer-to-reset (empty: none).
  Bytes wanted_pps(const Channel &ch) const;

  void reset(Channel &ch, int64_t now);

  void got_atr(Channel &ch, int64_t now);

  // The card as the job before left it: the program from the card's DF.
  void go_on(Channel &ch, int64_t now);

  // The program again from a reset: after a kept card failed in any way,
  // or a command got no status word; false when the tries are used up or
  // a command that writes may have run.
  bool retry(Channel &ch);

  void next_op(Channel &ch, int64_t now);

  void op_done(Channel &ch, int64_t now);

  // Ends the run, with an error unless `why` is empty. At a clean end every
  // exchange got its status word: the next job may go on with the card.
  void end(int64_t now, const std::string &why, bool clean);

  Server &server_;
  const JobOptions &opt_;
  Phase phase_ = Phase::Start;
  int64_t start_at_;
  int64_t started_;
  bool must_reset_;
  bool kept_ = false;
  bool cancelled_ = false;
  int64_t deadline_ = 0;
  int resets_ = 0;      // of this try
  bool wrote_ = false;  // a command that writes was sent
  bool rtt_asked_ = false;
  int64_t cmd_sent_ = 0;
  uint8_t cur_ins_ = 0;
  uint16_t df_ = 0;  // the card's current DF as far as the job knows (0: not known)
  Bytes pps_;        // the PPS the card went through
  Bytes pps_buf_;
  std::deque<Op> ops_;
  std::deque<Op> program_;  // the whole program, for a retry
  T0Terminal term_;
  CardResult res_;
};

// The file sizes an inventory learns from its SELECTs before it reads.
struct Sizes {
  size_t iccid = 10, imsi = 9, spn = 17;
};

// ICCID, IMSI, SPN (when the card has one) and one RUN GSM ALGORITHM.
void program_inventory(CardRun &run, Sizes *sz, const Bytes &rand);
// One RUN GSM ALGORITHM.
void program_auth(CardRun &run, const Bytes &rand);

}  // namespace tav
