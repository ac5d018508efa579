#include "tools/server/card_program.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace tav {

namespace {

std::string sw_text(const ApduResult &r) {
  if (!r.ok) return r.error;
  char buf[16];
  snprintf(buf, sizeof buf, "sw %04x", r.sw);
  return buf;
}

constexpr uint16_t FID_MF = 0x3F00;

// A DF: the MF (3Fxx), one directly under it (7Fxx) or one below those (5Fxx).
bool is_df(uint16_t file) {
  uint8_t hi = static_cast<uint8_t>(file >> 8);
  return hi == 0x3F || hi == 0x7F || hi == 0x5F;
}

// Whether a SELECT of the DF works with `from` current: the MF always, the
// current DF itself, and a DF directly under the MF from the MF or from
// another such DF. Anything else takes the MF first.
bool df_reachable(uint16_t df, uint16_t from) {
  if (df == FID_MF || df == from) return true;
  auto top = [](uint16_t f) { return (f >> 8) == 0x7F; };
  return top(df) && (from == FID_MF || top(from));
}

Op select_op(uint16_t file) {
  char name[24];
  snprintf(name, sizeof name, "SELECT %04X", file);
  Op op;
  op.name = name;
  op.make = [file] { return apdu_select(file); };
  op.get_response = false;
  if (is_df(file)) op.df = file;
  return op;
}

// What a card answers for a file it does not have: 94 04 (GSM), 6A 82.
bool file_absent(const ApduResult &r) { return r.ok && (r.sw == 0x9404 || r.sw == 0x6A82); }

// Until a network check has measured the channel.
constexpr int64_t RTT_UNKNOWN_MS = 500;
constexpr int64_t DAEMON_WRITE_MS = 50;  // one chunk of at most 5 bytes
constexpr int64_t DAEMON_BATCH_MS = 100;
constexpr int64_t CARD_ALLOWANCE_MS = 1000;

}  // namespace

int64_t command_limit(const Channel &ch, size_t data, int64_t job_limit_ms) {
  int64_t rtt = ch.rtt_ms >= 0 ? ch.rtt_ms : RTT_UNKNOWN_MS;
  int64_t pacing = DAEMON_WRITE_MS * (1 + static_cast<int64_t>((data + 4) / 5)) + DAEMON_BATCH_MS;
  return std::min(job_limit_ms, 2 * (rtt + pacing) + CARD_ALLOWANCE_MS);
}

// The earliest time a reset request is not swallowed by the one before.
int64_t reset_free_at(const Channel &ch) {
  int64_t t = ch.first_seen + ATR_GRACE_MS;
  if (ch.last_reset) t = std::max(t, ch.last_reset + RESET_WINDOW_MS);
  // The daemon's own resets too: a power-on report's, its start's.
  if (ch.status.reset_at_ms) t = std::max(t, ch.status.reset_at_ms + RESET_WINDOW_MS);
  return t;
}

void CardRun::tick(Channel &ch, int64_t now) {
  switch (phase_) {
    case Phase::Start:
      // Another job (or an API request) has the card: wait for it.
      if (!card_free_for(ch, this)) break;
      take_card(ch, this);
      if (!rtt_asked_) {
        // The round trip the time limits are made of, as the path is now;
        // the echo comes while the card is being reset (or, for a kept
        // card, serves the next job).
        rtt_asked_ = true;
        std::random_device rd;
        Bytes check(8);
        for (auto &x : check) x = static_cast<uint8_t>(rd());
        server_.send(ch, MSG_NET_CHECK, check, 1, rd());
      }
      if (!must_reset_ && ch.atr_seen && !ch.atr_used) {
        got_atr(ch, now);
      } else if (!must_reset_ && ch.card_known && ch.atr_seen && ch.card_pps == wanted_pps(ch)) {
        go_on(ch, now);
      } else if ((now >= start_at_ || must_reset_) && now >= reset_free_at(ch)) {
        reset(ch, now);
      }
      break;
    case Phase::WaitAtr:
      if (now >= deadline_) {
        if (resets_ < 2) {
          reset(ch, now);
        } else {
          fail(now, "no answer-to-reset");
        }
      }
      break;
    case Phase::Pps:
      if (now >= deadline_) {
        res_.pps_echo = "none";
        next_op(ch, now);
      }
      break;
    case Phase::Cmd:
      if (term_.tick(now) == T0Terminal::Step::Done) op_done(ch, now);
      break;
    case Phase::Done:
      break;
  }
}

void CardRun::on_atr(Channel &ch, int64_t now) {
  if (phase_ == Phase::Start) {
    // With --reset (or after a kept card failed) only the answer to the
    // job's own reset counts; while another job has the card, the answer
    // is that job's.
    if (must_reset_ || !card_free_for(ch, this)) return;
    take_card(ch, this);
    got_atr(ch, now);
  } else if (phase_ == Phase::WaitAtr) {
    got_atr(ch, now);
  } else if (phase_ != Phase::Done) {
    fail(now, "card was reset during the job");
  }
}

void CardRun::on_data(Channel &ch, const Bytes &b, int64_t now) {
  if (phase_ == Phase::Pps) {
    pps_buf_.insert(pps_buf_.end(), b.begin(), b.end());
    bool valid = false;
    size_t n = pps_response_length(pps_buf_.data(), pps_buf_.size(), &valid);
    if (n > 0) {
      res_.pps_echo = to_hex(pps_buf_.data(), n);
      if (!valid) res_.pps_echo += " (bad check byte)";
      next_op(ch, now);
    }
    return;
  }
  if (phase_ != Phase::Cmd) return;
  for (size_t i = 0; i < b.size(); ++i) {
    Bytes out;
    T0Terminal::Step s = term_.feed(b[i], now, &out);
    if (s == T0Terminal::Step::Send) {
      res_.cmd_ms.push_back(now - cmd_sent_);
      res_.cmd_ins.push_back(cur_ins_);
      cur_ins_ = out[1];
      cmd_sent_ = now;
      server_.send_sim_data(ch, out);
    } else if (s == T0Terminal::Step::Done) {
      op_done(ch, now);
      if (phase_ != Phase::Cmd) {
        // Bytes behind the last status word: the card is not where the
        // job thinks it left it.
        if (i + 1 < b.size()) ch.card_known = false;
        return;
      }
    }
  }
}

// The PPS request this job sends after an answer-to-reset (empty: none).
Bytes CardRun::wanted_pps(const Channel &ch) const {
  if (opt_.pps == PpsMode::None) return {};
  std::optional<uint8_t> pps1;
  if (opt_.pps == PpsMode::Rate) pps1 = atr_ta1(ch.atr);
  return pps_request(pps1);
}

void CardRun::reset(Channel &ch, int64_t now) {
  ++resets_;
  ch.atr_seen = false;
  server_.send(ch, MSG_SIM_RESET, {}, 1, ch.id);
  phase_ = Phase::WaitAtr;
  deadline_ = now + opt_.atr_timeout_ms;
}

void CardRun::got_atr(Channel &ch, int64_t now) {
  ch.atr_used = true;
  ch.card_known = false;
  res_.atr = to_hex(ch.atr);
  df_ = FID_MF;  // where a reset leaves the card
  pps_ = wanted_pps(ch);
  if (pps_.empty()) {
    next_op(ch, now);
    return;
  }
  res_.pps_sent = to_hex(pps_);
  pps_buf_.clear();
  phase_ = Phase::Pps;
  ch.card_busy = true;
  deadline_ = now + command_limit(ch, 0, opt_.cmd_timeout_ms);
  server_.send_sim_data(ch, pps_);
}

// The card as the job before left it: the program from the card's DF.
void CardRun::go_on(Channel &ch, int64_t now) {
  kept_ = res_.kept = true;
  res_.atr = to_hex(ch.atr);
  df_ = ch.card_df;
  pps_ = ch.card_pps;
  if (!ops_.empty()) {
    // A program expects the MF after a reset, or begins by selecting a
    // DF: one the card has selected already is not selected again.
    uint16_t want = ops_.front().df;
    if (want && want == df_)
      ops_.pop_front();
    else if (want ? !df_reachable(want, df_) : df_ != FID_MF)
      ops_.push_front(select_op(FID_MF));
  }
  next_op(ch, now);
}

bool CardRun::retry(Channel &ch) {
  if (res_.tries >= CARD_TRIES || wrote_ || cancelled_) return false;
  ++res_.tries;
  kept_ = res_.kept = false;
  must_reset_ = true;
  resets_ = 0;
  ops_ = program_;
  res_.error.clear();
  res_.iccid.clear();
  res_.imsi.clear();
  res_.spn.clear();
  res_.sres.clear();
  res_.kc.clear();
  ch.card_busy = false;  // so its answer-to-reset is seen as one
  phase_ = Phase::Start;
  return true;
}

void CardRun::cancel(int64_t now) {
  if (phase_ == Phase::Cmd || phase_ == Phase::Pps)
    cancelled_ = true;
  else if (phase_ != Phase::Done)
    fail(now, "cancelled");
}

void CardRun::next_op(Channel &ch, int64_t now) {
  ch.card_known = false;
  if (cancelled_) {
    end(now, "cancelled", true);
    return;
  }
  if (ops_.empty()) {
    if (!res_.error.empty() && kept_ && retry(ch)) return;
    end(now, "", true);
    return;
  }
  phase_ = Phase::Cmd;
  ch.card_busy = true;
  Op &op = ops_.front();
  Apdu apdu = op.make();
  if (op.writes) wrote_ = true;
  Bytes out;
  term_.start(apdu, now, command_limit(ch, apdu.data.size(), opt_.cmd_timeout_ms), &out,
              op.get_response);
  cur_ins_ = out[1];
  cmd_sent_ = now;
  server_.send_sim_data(ch, out);
}

void CardRun::op_done(Channel &ch, int64_t now) {
  res_.cmd_ms.push_back(now - cmd_sent_);
  res_.cmd_ins.push_back(cur_ins_);
  Op op = std::move(ops_.front());
  ops_.pop_front();
  const ApduResult &r = term_.result();
  // Without GET RESPONSE, 9F xx (response data waiting) is success too.
  bool success = r.ok && (r.sw == 0x9000 || (!op.get_response && (r.sw >> 8) == 0x9F));
  if (!success && op.optional && file_absent(r)) {
    for (int i = 0; i < op.skip && !ops_.empty(); ++i) ops_.pop_front();
  } else if (!success) {
    // No status word: the command or its answer was lost on the way (or
    // came garbled). A kept card that failed may not be where the job
    // before left it. Either way the card is reset and the program runs
    // again; a status word otherwise is the card's answer and ends the job.
    if ((!r.ok || kept_) && retry(ch)) return;
    std::string why = op.name + ": " + sw_text(r);
    if (!r.ok && wrote_)
      why += " (not run again: a command that writes may have run)";
    else if (!r.ok)
      why += " (" + std::to_string(res_.tries) + " tries)";
    // A status word ends the exchange: the card waits for the next.
    end(now, why, r.ok);
    return;
  } else {
    if (op.df) df_ = op.df;
    if (op.done) op.done(r);
  }
  next_op(ch, now);
}

// Ends the run, with an error unless `why` is empty. At a clean end every
// exchange got its status word: the next job may go on with the card.
void CardRun::end(int64_t now, const std::string &why, bool clean) {
  if (!why.empty() && res_.error.empty()) res_.error = why;
  res_.ok = res_.error.empty();
  if (Channel *ch = server_.find(res_.id); ch && ch->owner == this) {
    ch->card_busy = false;
    ch->owner = nullptr;
    if (clean && phase_ != Phase::Done) {
      ch->card_known = true;
      ch->card_df = df_;
      ch->card_pps = pps_;
    }
  }
  phase_ = Phase::Done;
  res_.total_ms = now - started_;
}

namespace {

// Programs for the inventory and for one authentication.
void add_select(CardRun &run, uint16_t file, bool optional = false, int skip = 0,
                size_t *size = nullptr) {
  Op op = select_op(file);
  op.get_response = size != nullptr;
  op.optional = optional;
  op.skip = skip;
  if (size)
    op.done = [size](const ApduResult &r) {
      if (size_t s = ef_size(r.data)) *size = s;
    };
  run.add(std::move(op));
}

void add_read(CardRun &run, const char *what, size_t *size, std::function<void(const Bytes &)> got,
              bool optional = false) {
  Op op;
  op.name = std::string("READ BINARY ") + what;
  op.make = [size] { return apdu_read_binary(static_cast<uint8_t>(std::min<size_t>(*size, 255))); };
  op.optional = optional;
  op.done = [got](const ApduResult &r) { got(r.data); };
  run.add(std::move(op));
}

void add_run_gsm(CardRun &run, const Bytes &rand) {
  CardResult *res = &run.result();
  res->rand = to_hex(rand);
  Op op;
  op.name = "RUN GSM ALGORITHM";
  op.make = [rand] { return apdu_run_gsm(rand.data()); };
  op.done = [res](const ApduResult &r) {
    if (r.data.size() >= 12) {
      res->sres = to_hex(r.data.data(), 4);
      res->kc = to_hex(r.data.data() + 4, 8);
    } else {
      res->error = "RUN GSM ALGORITHM: " + std::to_string(r.data.size()) + " response bytes";
    }
  };
  run.add(std::move(op));
}

}  // namespace

void program_inventory(CardRun &run, Sizes *sz, const Bytes &rand) {
  CardResult *res = &run.result();
  add_select(run, 0x3F00);
  add_select(run, 0x2FE2, false, 0, &sz->iccid);
  add_read(run, "2FE2", &sz->iccid, [res](const Bytes &b) { res->iccid = decode_iccid(b); });
  add_select(run, 0x7F20);
  add_select(run, 0x6F07, false, 0, &sz->imsi);
  add_read(run, "6F07", &sz->imsi, [res](const Bytes &b) { res->imsi = decode_imsi(b); });
  add_select(run, 0x6F46, true, 1, &sz->spn);
  add_read(
      run, "6F46", &sz->spn, [res](const Bytes &b) { res->spn = decode_spn(b); }, true);
  add_run_gsm(run, rand);
}

void program_auth(CardRun &run, const Bytes &rand) {
  add_select(run, 0x7F20);
  add_run_gsm(run, rand);
}

}  // namespace tav
