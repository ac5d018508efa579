#include "tools/server/identity.h"

namespace tav {
namespace {

constexpr int64_t TICK_MS = 100;

// The program: ICCID from the MF, IMSI from DF GSM.
struct IdentityStep {
  Apdu (*make)();
  bool read;  // READ BINARY: its data is the answer
};
const IdentityStep STEPS[] = {
    {[] { return apdu_select(0x3F00); }, false}, {[] { return apdu_select(0x2FE2); }, false},
    {[] { return apdu_read_binary(10); }, true}, {[] { return apdu_select(0x7F20); }, false},
    {[] { return apdu_select(0x6F07); }, false}, {[] { return apdu_read_binary(9); }, true},
};
constexpr size_t STEP_COUNT = sizeof STEPS / sizeof STEPS[0];

}  // namespace

CardIdentity::CardIdentity(Loop &loop, Server &server, Done done)
    : loop_(loop), server_(server), done_(std::move(done)) {
  timer_ = loop_.after(TICK_MS, [this] { tick(); });
}

CardIdentity::~CardIdentity() {
  if (timer_) loop_.cancel(timer_);
  for (auto &[id, r] : reads_)
    if (Channel *ch = server_.find(id); ch && r.running && ch->owner == this) {
      ch->owner = nullptr;
      ch->owner_yields = false;
      ch->card_busy = false;
    }
}

void CardIdentity::on_channel(Channel &ch) {
  // The card the registry last saw there, until it answers otherwise.
  auto k = known_.find(ch.id);
  if (ch.iccid.empty() && k != known_.end()) ch.iccid = k->second.iccid, ch.imsi = k->second.imsi;
}

// An answer-to-reset this server did not ask for comes from a daemon that
// started again or a card put in: maybe another card.
constexpr int64_t ASKED_ATR_MS = 5000;

void CardIdentity::on_atr(Channel &ch) {
  Read &r = reads_[ch.id];
  if (!ch.last_reset || ch.atr_time - ch.last_reset > ASKED_ATR_MS) r.unsure = true;
  auto k = known_.find(ch.id);
  const std::string atr = to_hex(ch.atr);
  if (!r.unsure && k != known_.end() && k->second.atr == atr) {
    // The card read there last answers as it did: the same card.
    if (ch.iccid.empty()) ch.iccid = k->second.iccid, ch.imsi = k->second.imsi;
    if (!r.running) r.wanted = false;
    return;
  }
  if (r.running && ch.owner == this) give_up(ch, r, mono_ms());
  // From the next tick: a job that waits for this answer-to-reset takes
  // the card first.
  r.wanted = true;
  r.retry_at = 0;
}

void CardIdentity::on_sim_data(Channel &ch, const Bytes &b) {
  auto it = reads_.find(ch.id);
  if (it == reads_.end() || !it->second.running) return;
  Read &r = it->second;
  if (ch.owner != this) return;  // taken by a job: its bytes
  int64_t now = mono_ms();
  if (r.pps) {
    r.pps_buf.insert(r.pps_buf.end(), b.begin(), b.end());
    bool valid = false;
    size_t n = pps_response_length(r.pps_buf.data(), r.pps_buf.size(), &valid);
    if (n == 0) return;
    r.pps = false;
    if (!valid || n != r.pps_buf.size()) return give_up(ch, r, now);
    ch.card_pps = pps_request(atr_ta1(ch.atr));
    r.df = 0x3F00;  // where the answer-to-reset leaves it
    if (ch.card_wanted) return hand_over(ch, r, now);
    return send_step(ch, r, now);
  }
  for (uint8_t byte : b) {
    Bytes out;
    T0Terminal::Step s = r.term.feed(byte, now, &out);
    if (s == T0Terminal::Step::Send) server_.send_sim_data(ch, out);
    if (s == T0Terminal::Step::Done) {
      step_done(ch, r, now);
      if (!r.running) return;
    }
  }
}

void CardIdentity::on_report(Channel &ch, uint8_t type) {
  if (type != MSG_SIM_ON && type != MSG_SIM_OFF && type != MSG_DEV_ON && type != 0) return;
  Read &r = reads_[ch.id];
  r.unsure = true;
  if (r.running && ch.owner == this) give_up(ch, r, mono_ms());
}

void CardIdentity::on_lost(Channel &ch) { on_report(ch, 0); }

void CardIdentity::tick() {
  timer_ = loop_.after(TICK_MS, [this] { tick(); });
  int64_t now = mono_ms();
  for (auto &[id, r] : reads_) {
    // Most slots' cards are known: nothing to do, not even their lookup.
    if (!r.running && !r.wanted) continue;
    Channel *ch = server_.find(id);
    if (!ch) continue;
    if (r.running) {
      if (ch->owner != this) {
        // A job or request took the card: try again when it is done.
        r.running = false;
        --running_[ch->board()];
        r.retry_at = now + IDENTITY_RETRY_MS;
        ++given_up_;
      } else if (r.pps && now >= r.pps_deadline) {
        give_up(*ch, r, now);
      } else if (!r.pps && r.term.tick(now) == T0Terminal::Step::Done) {
        step_done(*ch, r, now);
      }
      continue;
    }
    if (r.wanted && now >= r.retry_at && !ch->owner && ch->status.state == SlotState::Card &&
        now - ch->status.since_ms >= IDENTITY_SETTLE_MS &&
        running_[ch->board()] < IDENTITY_PER_BOARD)
      start(*ch, r, now);
  }
}

void CardIdentity::start(Channel &ch, Read &r, int64_t now) {
  // A card fresh from its answer-to-reset, or waiting between commands as
  // the last job left it; anything else is for a job to reset first.
  if (!(ch.atr_seen && (!ch.atr_used || ch.card_known))) return;
  const bool known = ch.card_known;
  ch.owner = this;
  ch.owner_yields = true;
  ch.atr_used = true;
  ch.card_known = false;  // until the read ends between commands
  r.running = true;
  ++running_[ch.board()];
  r.step = 0;
  r.iccid.clear();
  r.imsi.clear();
  if (known) return send_step(ch, r, now);  // its PPS is done
  ch.card_pps.clear();
  // Fresh from its answer-to-reset: the PPS a job would ask.
  r.pps = true;
  r.pps_buf.clear();
  r.pps_deadline = now + IDENTITY_CMD_TIMEOUT_MS;
  ch.card_busy = true;
  if (!server_.send_sim_data(ch, pps_request(atr_ta1(ch.atr)))) give_up(ch, r, now);
}

void CardIdentity::send_step(Channel &ch, Read &r, int64_t now) {
  Bytes out;
  r.term.start(STEPS[r.step].make(), now, IDENTITY_CMD_TIMEOUT_MS, &out, false);
  ch.card_busy = true;
  if (!server_.send_sim_data(ch, out)) give_up(ch, r, now);
}

void CardIdentity::step_done(Channel &ch, Read &r, int64_t now) {
  const ApduResult &res = r.term.result();
  const IdentityStep &step = STEPS[r.step];
  uint8_t sw1 = static_cast<uint8_t>(res.sw >> 8);
  bool ok = res.ok && (step.read ? res.sw == 0x9000 : (sw1 == 0x9F || res.sw == 0x9000));
  if (!ok) return give_up(ch, r, now);
  if (step.read && r.step == 2) r.iccid = decode_iccid(res.data);
  if (step.read && r.step == 5) r.imsi = decode_imsi(res.data);
  if (!step.read && r.step != 1 && r.step != 4) r.df = r.step == 0 ? 0x3F00 : 0x7F20;
  if (++r.step < STEP_COUNT) {
    if (ch.card_wanted) return hand_over(ch, r, now);
    return send_step(ch, r, now);
  }
  // Every exchange ended with its status word: the card waits between
  // commands in DF GSM, after the PPS of card_pps.
  --running_[ch.board()];
  r.running = false;
  r.wanted = false;
  r.unsure = false;
  ch.card_busy = false;
  ch.owner = nullptr;
  ch.owner_yields = false;
  ch.card_wanted = false;
  ch.card_known = true;
  ch.card_df = 0x7F20;
  ++reads_done_;
  std::string previous = ch.iccid;
  auto k = known_.find(ch.id);
  if (previous.empty() && k != known_.end()) previous = k->second.iccid;
  ch.iccid = r.iccid;
  ch.imsi = r.imsi;
  known_[ch.id] = Known{to_hex(ch.atr), r.iccid, r.imsi};
  if (done_) done_(ch, previous);
}

// Someone wants the card: it is theirs between two exchanges, as a job
// leaves it, and the read starts again later.
void CardIdentity::hand_over(Channel &ch, Read &r, int64_t now) {
  give_up(ch, r, now);
  ch.card_known = true;
  ch.card_df = r.df;
}

void CardIdentity::learned(Channel &ch, const std::string &iccid, const std::string &imsi) {
  Read &r = reads_[ch.id];
  if (r.running) return;  // ours goes on: the card is another job's meanwhile
  r.wanted = false;
  r.unsure = false;
  std::string previous = ch.iccid;
  auto k = known_.find(ch.id);
  if (previous.empty() && k != known_.end()) previous = k->second.iccid;
  const bool same = previous == iccid && ch.imsi == imsi;
  ch.iccid = iccid;
  ch.imsi = imsi;
  known_[ch.id] = Known{to_hex(ch.atr), iccid, imsi};
  if (!same && done_) done_(ch, previous);
}

void CardIdentity::give_up(Channel &ch, Read &r, int64_t now) {
  if (r.running) --running_[ch.board()];
  r.running = false;
  r.pps = false;
  r.retry_at = now + IDENTITY_RETRY_MS;
  ++given_up_;
  if (ch.owner == this) {
    ch.owner = nullptr;
    ch.owner_yields = false;
    ch.card_wanted = false;
    ch.card_busy = false;
  }
}

}  // namespace tav
