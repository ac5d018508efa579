#include "tools/server/jobs.h"

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "tools/server/t0.h"

namespace tav {

namespace {

volatile sig_atomic_t g_stop = 0;
void on_stop_signal(int) { g_stop = 1; }

constexpr int64_t TICK_MS = 20;
// A channel that has just appeared is given this long for its card's
// answer-to-reset before the job resets the card itself.
constexpr int64_t ATR_GRACE_MS = 500;
// The daemon ignores a reset request within 500 ms of the start of the
// reset before (its reset window): the next one waits until this long after.
constexpr int64_t RESET_WINDOW_MS = 600;

// The earliest time a reset request is not swallowed by the one before.
int64_t reset_free_at(const Channel &ch) {
  int64_t t = ch.first_seen + ATR_GRACE_MS;
  if (ch.last_reset) t = std::max(t, ch.last_reset + RESET_WINDOW_MS);
  return t;
}
// Without --slots the wait ends this long after the last new channel.
constexpr int64_t SETTLE_MS = 2000;
// How long a power job waits for the slot to report its new state.
constexpr int64_t POWER_CONFIRM_MS = 2000;

Bytes random_bytes(size_t n) {
  static std::random_device rd;
  static std::mt19937 gen(rd());
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(gen());
  return b;
}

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

// One step of a card program.
struct Op {
  std::string name;
  std::function<Apdu()> make;
  bool get_response = true;
  bool optional = false;  // failing skips `skip` more ops instead of the card
  int skip = 0;
  uint16_t df = 0;  // the DF a SELECT makes current; 0 for other commands
  std::function<void(const ApduResult &)> done;
};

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
  void add(Op op) { ops_.push_back(std::move(op)); }

  void tick(Channel &ch, int64_t now) {
    switch (phase_) {
      case Phase::Start:
        // Another job (or an API request) has the card: wait for it.
        if (ch.owner && ch.owner != this) break;
        ch.owner = this;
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

  void on_atr(Channel &ch, int64_t now) {
    if (phase_ == Phase::Start) {
      // With --reset (or after a kept card failed) only the answer to the
      // job's own reset counts; while another job has the card, the answer
      // is that job's.
      if (must_reset_ || (ch.owner && ch.owner != this)) return;
      ch.owner = this;
      got_atr(ch, now);
    } else if (phase_ == Phase::WaitAtr) {
      got_atr(ch, now);
    } else if (phase_ != Phase::Done) {
      fail(now, "card was reset during the job");
    }
  }

  void on_data(Channel &ch, const Bytes &b, int64_t now) {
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

  void fail(int64_t now, const std::string &why) { end(now, why, false); }

 private:
  // The PPS request this job sends after an answer-to-reset (empty: none).
  Bytes wanted_pps(const Channel &ch) const {
    if (opt_.pps == PpsMode::None) return {};
    std::optional<uint8_t> pps1;
    if (opt_.pps == PpsMode::Rate) pps1 = atr_ta1(ch.atr);
    return pps_request(pps1);
  }

  void reset(Channel &ch, int64_t now) {
    ++resets_;
    ch.atr_seen = false;
    server_.send(ch, MSG_SIM_RESET, {}, 1, ch.id);
    phase_ = Phase::WaitAtr;
    deadline_ = now + opt_.atr_timeout_ms;
  }

  void got_atr(Channel &ch, int64_t now) {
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
    deadline_ = now + opt_.cmd_timeout_ms;
    server_.send_sim_data(ch, pps_);
  }

  // The card as the job before left it: the program from the card's DF.
  void go_on(Channel &ch, int64_t now) {
    kept_ = res_.kept = true;
    program_ = ops_;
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

  // A kept card that failed the program gets the program again after a
  // reset, as a card of unknown state does.
  bool start_over(Channel &ch) {
    if (!kept_) return false;
    kept_ = res_.kept = false;
    must_reset_ = true;
    ops_ = std::move(program_);
    res_.error.clear();
    ch.card_busy = false;  // so its answer-to-reset is seen as one
    phase_ = Phase::Start;
    return true;
  }

  void next_op(Channel &ch, int64_t now) {
    ch.card_known = false;
    if (ops_.empty()) {
      if (!res_.error.empty() && start_over(ch)) return;
      end(now, "", true);
      return;
    }
    phase_ = Phase::Cmd;
    ch.card_busy = true;
    Op &op = ops_.front();
    Bytes out;
    term_.start(op.make(), now, opt_.cmd_timeout_ms, &out, op.get_response);
    cur_ins_ = out[1];
    cmd_sent_ = now;
    server_.send_sim_data(ch, out);
  }

  void op_done(Channel &ch, int64_t now) {
    res_.cmd_ms.push_back(now - cmd_sent_);
    res_.cmd_ins.push_back(cur_ins_);
    Op op = std::move(ops_.front());
    ops_.pop_front();
    const ApduResult &r = term_.result();
    // Without GET RESPONSE, 9F xx (response data waiting) is success too.
    bool success = r.ok && (r.sw == 0x9000 || (!op.get_response && (r.sw >> 8) == 0x9F));
    if (!success) {
      if (!op.optional) {
        if (start_over(ch)) return;
        // A status word ends the exchange: the card waits for the next.
        end(now, op.name + ": " + sw_text(r), r.ok);
        return;
      }
      for (int i = 0; i < op.skip && !ops_.empty(); ++i) ops_.pop_front();
    } else {
      if (op.df) df_ = op.df;
      if (op.done) op.done(r);
    }
    next_op(ch, now);
  }

  // Ends the run, with an error unless `why` is empty. At a clean end every
  // exchange got its status word: the next job may go on with the card.
  void end(int64_t now, const std::string &why, bool clean) {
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

  Server &server_;
  const JobOptions &opt_;
  Phase phase_ = Phase::Start;
  int64_t start_at_;
  int64_t started_;
  bool must_reset_;
  bool kept_ = false;
  int64_t deadline_ = 0;
  int resets_ = 0;
  int64_t cmd_sent_ = 0;
  uint8_t cur_ins_ = 0;
  uint16_t df_ = 0;  // the card's current DF as far as the job knows (0: not known)
  Bytes pps_;        // the PPS the card went through
  Bytes pps_buf_;
  std::deque<Op> ops_;
  std::deque<Op> program_;  // the whole program, for a start over
  T0Terminal term_;
  CardResult res_;
};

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

struct Sizes {
  size_t iccid = 10, imsi = 9, spn = 17;
};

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

bool selected(const JobOptions &opt, const Channel &ch) {
  if (opt.board >= 0 && ch.board() != static_cast<uint32_t>(opt.board)) return false;
  return opt.slot_filter.empty() || opt.slot_filter.count(ch.slot());
}

}  // namespace

// Drives one job over the server's channels, one step at a time, so that a
// running server can carry several at once.
class JobRunner : public ServerListener {
 public:
  JobRunner(Server &server, const JobOptions &opt) : server_(server), opt_(opt) {}
  ~JobRunner() override { server_.remove_listener(this); }

  // Takes up the channels the server already knows and listens for more.
  void begin(int64_t now) {
    t0_ = now;
    stats0_ = server_.stats();
    server_.add_listener(this);
    for (auto &[id, ch] : server_.channels())
      if (!ch.lost) on_channel(ch);
    known_at_begin_ = seen_;
  }

  // One step; true when the job is over.
  bool step(int64_t now) {
    tick(now);
    if (opt_.job == "serve") return opt_.serve_ms >= 0 && now - t0_ >= opt_.serve_ms;
    if (waiting_) {
      if (opt_.slots > 0 && seen_ >= opt_.slots) waiting_ = false;
      if (now - t0_ >= opt_.wait_ms) waiting_ = false;
      // Channels known from the start are all there is to wait for, unless
      // more were asked for; channels that turn up later get a moment for
      // their fellows.
      if (opt_.slots <= 0 && seen_ > 0 &&
          (seen_ == known_at_begin_ || now - last_new_ >= SETTLE_MS))
        waiting_ = false;
      // A running server knows its channels: without --slots there is
      // nothing more to wait for, even when none matches.
      if (opt_.slots <= 0 && opt_.on_running_server) waiting_ = false;
    }
    return !waiting_ && all_done();
  }

  // Ends what is still running and gives the report (exit status not yet set).
  JobReport finish(int64_t now, bool interrupted) {
    server_.remove_listener(this);
    for (auto &[id, run] : runs_)
      if (!run->done()) run->fail(now, "interrupted");
    JobReport rep;
    rep.seen = seen_;
    for (auto &[id, run] : runs_) rep.cards.push_back(run->result());
    for (auto &[id, a] : actions_) {
      if (!a.done && a.res.detail.empty()) a.res.detail = "interrupted";
      rep.actions.push_back(a.res);
    }
    rep.wall_ms = now - t0_;
    const ServerStats &st = server_.stats();
    rep.stats.messages = st.messages - stats0_.messages;
    // Mismatches on this job's channels only: a running server carries others.
    for (const auto &[id, before] : digests0_)
      if (Channel *ch = server_.find(id)) rep.stats.bad_digests += ch->bad_digests - before;
    rep.stats.repeats = st.repeats - stats0_.repeats;
    rep.stats.garbage = st.garbage - stats0_.garbage;
    rep.stats.tcp_connections = st.tcp_connections - stats0_.tcp_connections;
    if (seen_ == 0 && opt_.job != "serve")
      rep.error = opt_.on_running_server && opt_.slots <= 0 ? "no channel the server knows matches"
                                                            : "no channel appeared";
    if (interrupted && opt_.job != "serve") rep.error = "interrupted";
    if (opt_.slots > 0 && seen_ < opt_.slots)
      rep.error = "only " + std::to_string(seen_) + " of " + std::to_string(opt_.slots) +
                  " channels appeared within " + std::to_string(opt_.wait_ms / 1000) + " s";
    return rep;
  }

  int seen() const { return seen_; }
  int done_count() const {
    int n = 0;
    for (const auto &[id, run] : runs_) n += run->done();
    for (const auto &[id, a] : actions_) n += a.done;
    return n;
  }

  void on_channel(Channel &ch) override {
    if (!selected(opt_, ch)) return;
    if (opt_.job != "serve") {
      if (runs_.count(ch.id) || actions_.count(ch.id)) return;
    }
    ++seen_;
    digests0_.emplace(ch.id, ch.bad_digests);
    int64_t now = mono_ms();
    last_new_ = now;
    if (opt_.job == "inventory" || opt_.job == "auth") {
      auto run = std::make_unique<CardRun>(server_, opt_, ch, now);
      Bytes rand = opt_.rand ? *opt_.rand : random_bytes(16);
      if (opt_.job == "inventory") {
        sizes_[ch.id] = Sizes{};
        program_inventory(*run, &sizes_[ch.id], rand);
      } else {
        program_auth(*run, rand);
      }
      runs_[ch.id] = std::move(run);
    } else if (opt_.job != "serve") {
      Action &a = actions_[ch.id];
      a.res.id = ch.id;
      start_action(ch, a, now);
    }
  }

  void on_atr(Channel &ch) override {
    if (auto it = runs_.find(ch.id); it != runs_.end()) it->second->on_atr(ch, mono_ms());
    if (auto it = actions_.find(ch.id);
        it != actions_.end() && opt_.job == "reset" && !it->second.done && it->second.sent_at > 0) {
      it->second.res.ok = true;
      it->second.res.detail = to_hex(ch.atr);
      it->second.res.max_us = it->second.res.min_us = it->second.res.avg_us =
          mono_us() - it->second.sent_us;
      it->second.done = true;
    }
  }

  void on_sim_data(Channel &ch, const Bytes &b) override {
    if (auto it = runs_.find(ch.id); it != runs_.end()) it->second->on_data(ch, b, mono_ms());
  }

  void on_report(Channel &ch, uint8_t type) override {
    if (opt_.job == "power") {
      auto it = actions_.find(ch.id);
      uint8_t want = opt_.power_off ? MSG_SIM_OFF : MSG_SIM_ON;
      if (it != actions_.end() && !it->second.done && type == want) {
        it->second.done = true;
        it->second.res.ok = true;
        it->second.res.detail =
            opt_.power_off ? "off (slot reported SIM_OFF)" : "on (slot reported SIM_ON)";
      }
      return;
    }
    if (type != MSG_STATE_REPLY || opt_.job != "query") return;
    if (auto it = actions_.find(ch.id); it != actions_.end() && !it->second.done)
      answered(it->second, mono_ms());
  }

  void on_net_check(Channel &ch, const Uplink &up) override {
    auto it = actions_.find(ch.id);
    if (it == actions_.end() || opt_.job != "netcheck" || it->second.done) return;
    Action &a = it->second;
    if (up.header.seq != a.check_seq || up.body != a.check_body) return;
    answered(a, mono_ms());
  }

 private:
  struct Action {
    ActionResult res;
    bool done = false;
    int64_t start_at = 0;  // ms: not started before this
    int64_t sent_at = 0;   // ms, for the deadline
    int64_t sent_us = 0;   // for the round trip
    int64_t deadline = 0;
    uint32_t check_seq = 0;
    Bytes check_body;
    int64_t total = 0;
  };

  void start_action(Channel &ch, Action &a, int64_t now) {
    const std::string &job = opt_.job;
    if (job == "reset") {
      // A channel just seen is still in its start-up reset, and one reset
      // just now is still in its window: either would swallow this one.
      if (now < reset_free_at(ch)) {
        a.start_at = reset_free_at(ch);
        return;
      }
      a.start_at = 0;
      ch.atr_seen = false;
      server_.send(ch, MSG_SIM_RESET, {}, 1, ch.id);
      a.sent_at = now;
      a.sent_us = mono_us();
      a.deadline = now + opt_.atr_timeout_ms;
      a.res.sent = 1;
    } else if (job == "power") {
      // The daemon reports nothing for a remote switch; a report of the
      // new state within the time limit is what confirms it.
      bool ok = server_.send(ch, MSG_POWER_CTRL, {}, opt_.power_off ? 1 : 0, ch.id);
      a.res.sent = 1;
      if (!ok) {
        a.res.detail = "not reachable";
        a.done = true;
      } else {
        a.sent_at = now;
        a.deadline = now + POWER_CONFIRM_MS;
      }
    } else if (job == "reboot") {
      // One request per board is enough: the whole machine reboots.
      if (boards_rebooted_.insert(ch.board()).second) {
        bool ok = server_.send(ch, MSG_REBOOT, {}, 1, ch.id);
        a.res.ok = ok;
        a.res.detail = ok ? "reboot sent" : "not reachable";
      } else {
        a.res.ok = true;
        a.res.detail = "board already asked";
      }
      a.done = true;
    } else if (job == "netcheck" || job == "query") {
      send_probe(ch, a, now);
    }
  }

  void send_probe(Channel &ch, Action &a, int64_t now) {
    a.sent_at = now;
    a.sent_us = mono_us();
    a.deadline = now + std::max<int64_t>(opt_.cmd_timeout_ms, 1000);
    ++a.res.sent;
    if (opt_.job == "netcheck") {
      a.check_body = random_bytes(8);
      Bytes s = random_bytes(4);
      a.check_seq = get_le32(s.data());
      server_.send(ch, MSG_NET_CHECK, a.check_body, 1, a.check_seq);
    } else {
      server_.send(ch, MSG_STATE_QUERY, {}, 1, ch.id);
    }
  }

  void answered(Action &a, int64_t now) {
    int64_t rtt = mono_us() - a.sent_us;
    ++a.res.answered;
    a.total += rtt;
    if (a.res.min_us < 0 || rtt < a.res.min_us) a.res.min_us = rtt;
    if (rtt > a.res.max_us) a.res.max_us = rtt;
    a.res.avg_us = a.total / a.res.answered;
    next_probe(a, now);
  }

  void next_probe(Action &a, int64_t now) {
    if (a.res.sent >= opt_.count) {
      a.done = true;
      a.res.ok = a.res.answered == a.res.sent;
      a.res.detail =
          std::to_string(a.res.answered) + "/" + std::to_string(a.res.sent) + " answered";
      return;
    }
    if (Channel *ch = server_.find(a.res.id)) send_probe(*ch, a, now);
  }

  void tick(int64_t now) {
    for (auto &[id, run] : runs_) {
      if (run->done()) continue;
      if (Channel *ch = server_.find(id)) run->tick(*ch, now);
    }
    for (auto &[id, a] : actions_) {
      if (a.start_at > 0) {
        if (now >= a.start_at)
          if (Channel *ch = server_.find(id)) start_action(*ch, a, now);
        continue;
      }
      if (a.done || now < a.deadline) continue;
      if (opt_.job == "reset") {
        a.done = true;
        a.res.detail = "no answer-to-reset";
      } else if (opt_.job == "power") {
        a.done = true;
        a.res.ok = !opt_.confirm;
        a.res.detail = "sent, not confirmed";
      } else {
        next_probe(a, now);
      }
    }
  }

  bool all_done() const {
    if (opt_.job == "serve") return false;
    return done_count() == static_cast<int>(runs_.size() + actions_.size());
  }

  Server &server_;
  const JobOptions opt_;  // a copy: a hosted job outlives its request's parsing
  int64_t t0_ = 0;
  ServerStats stats0_;
  bool waiting_ = true;
  int known_at_begin_ = 0;
  std::map<uint32_t, uint64_t> digests0_;  // each channel's mismatches when the job took it up
  std::map<uint32_t, std::unique_ptr<CardRun>> runs_;
  std::map<uint32_t, Sizes> sizes_;
  std::map<uint32_t, Action> actions_;
  std::set<uint32_t> boards_rebooted_;
  int seen_ = 0;
  int64_t last_new_ = 0;
};

namespace {

// An authentication reads no identity: only its SRES and Kc are compared.
void compare(const std::map<uint32_t, CardInfo> &cards, CardResult &r, bool identity) {
  auto it = cards.find(channel_slot(r.id));
  if (it == cards.end()) return;
  const CardInfo &c = it->second;
  r.have_expect = true;
  r.iccid_ok = !identity || r.iccid == c.iccid;
  r.imsi_ok = !identity || r.imsi == c.imsi;
  r.spn_ok = !identity || c.spn.empty() || r.spn == c.spn;
  auto rand = from_hex(r.rand);
  Bytes sres, kc;
  std::string err;
  if (rand && rand->size() == 16 && expected_auth(c, rand->data(), &sres, &kc, &err)) {
    r.sres_ok = r.sres == to_hex(sres);
    r.kc_ok = r.kc == to_hex(kc);
  } else if (!err.empty() && r.error.empty()) {
    r.error = err;
  }
}

const char *yn(bool b) { return b ? "yes" : "NO"; }

std::string printable(const std::string &s) {
  std::string o;
  for (unsigned char c : s) o.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  return o;
}

}  // namespace

bool stop_requested() { return g_stop != 0; }

void install_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(CardResult, id, ok, error, atr, pps_sent, pps_echo,
                                                iccid, imsi, spn, rand, sres, kc, total_ms, kept,
                                                cmd_ms, cmd_ins)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ActionResult, id, ok, detail, min_us, avg_us,
                                                max_us, answered, sent)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ServerStats, messages, bad_digests, repeats,
                                                garbage, tcp_connections)

nlohmann::json job_options_json(const JobOptions &o) {
  const char *pps = o.pps == PpsMode::None      ? "none"
                    : o.pps == PpsMode::Default ? "default"
                                                : "rate";
  nlohmann::json j = {{"job", o.job},
                      {"slots", o.slots},
                      {"wait_ms", o.wait_ms},
                      {"slot_filter", o.slot_filter},
                      {"board", o.board},
                      {"pps", pps},
                      {"reset_first", o.reset_first},
                      {"cmd_timeout_ms", o.cmd_timeout_ms},
                      {"atr_timeout_ms", o.atr_timeout_ms},
                      {"power_off", o.power_off},
                      {"confirm", o.confirm},
                      {"count", o.count}};
  if (o.rand) j["rand"] = to_hex(*o.rand);
  return j;
}

bool job_options_from_json(const nlohmann::json &j, JobOptions *o, std::string *error) {
  if (!j.is_object()) {
    *error = "the job must be a JSON object";
    return false;
  }
  static const std::set<std::string> jobs = {"inventory", "auth",     "reset", "power",
                                             "reboot",    "netcheck", "query"};
  try {
    o->job = j.value("job", o->job);
    o->slots = j.value("slots", o->slots);
    o->wait_ms = j.value("wait_ms", o->wait_ms);
    o->slot_filter = j.value("slot_filter", o->slot_filter);
    o->board = j.value("board", o->board);
    o->reset_first = j.value("reset_first", o->reset_first);
    o->cmd_timeout_ms = j.value("cmd_timeout_ms", o->cmd_timeout_ms);
    o->atr_timeout_ms = j.value("atr_timeout_ms", o->atr_timeout_ms);
    o->power_off = j.value("power_off", o->power_off);
    o->confirm = j.value("confirm", o->confirm);
    o->count = j.value("count", o->count);
    std::string pps = j.value("pps", std::string("rate"));
    if (pps == "none")
      o->pps = PpsMode::None;
    else if (pps == "default")
      o->pps = PpsMode::Default;
    else if (pps == "rate")
      o->pps = PpsMode::Rate;
    else {
      *error = "pps: none, default or rate";
      return false;
    }
    if (j.contains("rand")) {
      auto r = from_hex(j.at("rand").get<std::string>());
      if (!r || r->size() != 16) {
        *error = "rand: 16 hex bytes";
        return false;
      }
      o->rand = r;
    }
  } catch (const nlohmann::json::exception &e) {
    *error = std::string("bad job field: ") + e.what();
    return false;
  }
  if (!jobs.count(o->job)) {
    *error = "unknown job " + o->job;
    return false;
  }
  if (o->job == "auth" && o->slot_filter.empty()) {
    *error = "auth needs slot_filter";
    return false;
  }
  if (o->slots < 0 || o->wait_ms < 0 || o->wait_ms > 3600000 || o->count < 1 || o->count > 100000 ||
      o->cmd_timeout_ms < 1 || o->cmd_timeout_ms > 600000 || o->atr_timeout_ms < 1 ||
      o->atr_timeout_ms > 600000) {
    *error = "a count or time limit is out of range";
    return false;
  }
  return true;
}

nlohmann::json job_report_json(const JobReport &r) {
  return {{"exit_status", r.exit_status},
          {"seen", r.seen},
          {"cards", r.cards},
          {"actions", r.actions},
          {"wall_ms", r.wall_ms},
          {"stats", r.stats},
          {"error", r.error}};
}

bool job_report_from_json(const nlohmann::json &j, JobReport *r, std::string *error) {
  try {
    r->exit_status = j.value("exit_status", 1);
    r->seen = j.value("seen", 0);
    r->cards = j.value("cards", std::vector<CardResult>{});
    r->actions = j.value("actions", std::vector<ActionResult>{});
    r->wall_ms = j.value("wall_ms", int64_t{0});
    r->stats = j.value("stats", ServerStats{});
    r->error = j.value("error", std::string());
  } catch (const nlohmann::json::exception &e) {
    *error = std::string("the server's report: ") + e.what();
    return false;
  }
  return true;
}

Job::Job(Server &server, const JobOptions &opt)
    : runner_(std::make_unique<JobRunner>(server, opt)) {}
Job::~Job() = default;
void Job::begin(int64_t now) { runner_->begin(now); }
bool Job::step(int64_t now) { return runner_->step(now); }
JobReport Job::finish(int64_t now, bool interrupted) { return runner_->finish(now, interrupted); }

void settle_report(const JobOptions &opt, const std::map<uint32_t, CardInfo> *cards,
                   JobReport *rep) {
  if (cards)
    for (auto &r : rep->cards) compare(*cards, r, opt.job != "auth");
  if (rep->stats.bad_digests && rep->error.empty())
    rep->error = std::to_string(rep->stats.bad_digests) + " digest mismatches (is --key right?)";
  bool ok = rep->error.empty();
  for (const auto &r : rep->cards) ok = ok && r.ok && (!cards || r.matched());
  for (const auto &a : rep->actions) ok = ok && a.ok;
  if (opt.job != "serve" && rep->seen == 0) ok = false;
  rep->exit_status = ok ? 0 : 1;
}

JobReport run_job(Loop &loop, Server &server, const JobOptions &opt) {
  std::map<uint32_t, CardInfo> cards;
  std::string err;
  bool have_cards = !opt.expect_file.empty();
  if (have_cards && !load_cards(opt.expect_file, &cards, &err)) {
    JobReport rep;
    rep.error = err;
    rep.exit_status = 2;
    return rep;
  }
  JobRunner runner(server, opt);
  runner.begin(mono_ms());
  bool progress = opt.progress < 0 ? isatty(2) : opt.progress > 0;
  int64_t last_progress = 0;
  while (!loop.stopped()) {
    int64_t now = mono_ms();
    if (runner.step(now)) break;
    if (progress && now - last_progress >= 200) {
      last_progress = now;
      fprintf(stderr, "\r%s: %d channels seen, %d done   ", opt.job.c_str(), runner.seen(),
              runner.done_count());
    }
    loop.run_once(TICK_MS);
    if (g_stop) loop.stop();
  }
  if (progress) fprintf(stderr, "\r%60s\r", "");
  JobReport rep = runner.finish(mono_ms(), loop.stopped());
  settle_report(opt, have_cards ? &cards : nullptr, &rep);
  return rep;
}

namespace {

const char *power_name(Power p) {
  switch (p) {
    case Power::On:
      return "on";
    case Power::Off:
      return "off";
    default:
      return "-";
  }
}

// Seconds since the channel's last keepalive, or none.
std::string keepalive_age(const Channel &ch, const char *none) {
  if (ch.last_keepalive == 0) return none;
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f", (mono_ms() - ch.last_keepalive) / 1000.0);
  return buf;
}

// A value not had (not read, not seen) is null.
nlohmann::ordered_json text_or_null(const std::string &s) {
  return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s);
}

nlohmann::ordered_json report_output_json(const JobOptions &opt, const JobReport &rep,
                                          const std::map<uint32_t, Channel> *channels) {
  const bool expect = !opt.expect_file.empty();
  nlohmann::ordered_json j = {
      {"job", opt.job}, {"ok", rep.exit_status == 0}, {"seen", rep.seen}, {"wall_ms", rep.wall_ms}};
  if (!rep.error.empty()) j["error"] = rep.error;
  j["stats"] = {{"messages", rep.stats.messages},
                {"bad_digests", rep.stats.bad_digests},
                {"repeats", rep.stats.repeats},
                {"garbage", rep.stats.garbage}};
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (opt.job == "inventory" || opt.job == "auth") {
    for (const auto &r : rep.cards) {
      nlohmann::ordered_json c = {
          {"id", r.id}, {"board", channel_board(r.id)}, {"slot", channel_slot(r.id)}, {"ok", r.ok}};
      if (!r.error.empty()) c["error"] = r.error;
      c["atr"] = text_or_null(r.atr);
      c["pps_sent"] = text_or_null(r.pps_sent);
      c["pps_echo"] = text_or_null(r.pps_echo);
      if (opt.job == "inventory") {
        c["iccid"] = text_or_null(r.iccid);
        c["imsi"] = text_or_null(r.imsi);
        c["spn"] = text_or_null(r.spn);
      }
      c["rand"] = text_or_null(r.rand);
      c["sres"] = text_or_null(r.sres);
      c["kc"] = text_or_null(r.kc);
      c["kept"] = r.kept;
      c["ms"] = r.total_ms;
      c["cmd_ms"] = r.cmd_ms;
      if (expect && opt.job == "auth")
        c["match"] = {{"all", r.matched()}, {"sres", r.sres_ok}, {"kc", r.kc_ok}};
      else if (expect)
        c["match"] = {{"all", r.matched()}, {"iccid", r.iccid_ok}, {"imsi", r.imsi_ok},
                      {"spn", r.spn_ok},    {"sres", r.sres_ok},   {"kc", r.kc_ok}};
      list.push_back(std::move(c));
    }
  } else if (opt.job == "serve") {
    if (channels)
      for (const auto &[id, ch] : *channels) {
        nlohmann::ordered_json age = nullptr;
        if (ch.last_keepalive) age = std::stod(keepalive_age(ch, "0"));
        list.push_back(
            {{"id", id},
             {"board", ch.board()},
             {"slot", ch.slot()},
             {"transport", ch.tcp ? "tcp" : "udp"},
             {"address", channel_address(ch)},
             {"keepalive_age_s", age},
             {"power",
              ch.power == Power::Unknown ? nullptr : nlohmann::ordered_json(power_name(ch.power))},
             {"dev_on", ch.dev_on},
             {"atr", ch.atr_seen ? nlohmann::ordered_json(to_hex(ch.atr)) : nullptr},
             {"keepalives", ch.keepalives},
             {"sim_data", ch.sim_data},
             {"repeats", ch.repeats},
             {"bad_digests", ch.bad_digests}});
      }
  } else {
    for (const auto &a : rep.actions) {
      nlohmann::ordered_json c = {{"id", a.id},
                                  {"board", channel_board(a.id)},
                                  {"slot", channel_slot(a.id)},
                                  {"ok", a.ok},
                                  {"detail", a.detail}};
      if (a.min_us >= 0) {
        c["min_ms"] = a.min_us / 1000.0;
        c["avg_ms"] = a.avg_us / 1000.0;
        c["max_ms"] = a.max_us / 1000.0;
      }
      list.push_back(std::move(c));
    }
  }
  j["channels"] = std::move(list);
  return j;
}

}  // namespace

namespace {

// Under -v every card's answer-to-reset, then the summary line.
void print_inventory_end(FILE *out, const JobOptions &opt, const JobReport &rep, int matched) {
  if (opt.job == "inventory" && opt.server.verbose >= 1)
    for (const auto &r : rep.cards)
      if (!r.atr.empty()) fprintf(out, "channel %u answer-to-reset %s\n", r.id, r.atr.c_str());
  int ok = 0;
  for (const auto &r : rep.cards) ok += r.ok;
  fprintf(out, "%d channels, %d read", static_cast<int>(rep.cards.size()), ok);
  if (!opt.expect_file.empty()) fprintf(out, ", %d matched the card file", matched);
  fprintf(out, ", %.1f s\n", rep.wall_ms / 1000.0);
}

}  // namespace

void print_report(FILE *out, const JobOptions &opt, const JobReport &rep,
                  const std::map<uint32_t, Channel> *channels) {
  const bool expect = !opt.expect_file.empty();
  if (opt.json) {
    fprintf(out, "%s\n", report_output_json(opt, rep, channels).dump().c_str());
    return;
  }
  if ((opt.job == "inventory" || opt.job == "auth") && opt.wide) {
    fprintf(out, "%-8s %-5s %-22s %-20s %-16s %-16s %-8s %-16s", "CHANNEL", "SLOT", "ICCID", "IMSI",
            "SPN", "PPS", "SRES", "KC");
    if (expect) fprintf(out, " %-5s %-5s %-5s %-5s", "ICCID", "IMSI", "SRES", "KC");
    fprintf(out, " %s\n", "STATUS");
    int matched = 0;
    for (const auto &r : rep.cards) {
      fprintf(out, "%-8u %-5u %-22s %-20s %-16s %-16s %-8s %-16s", r.id, channel_slot(r.id),
              r.iccid.c_str(), r.imsi.c_str(), printable(r.spn).c_str(),
              r.kept && r.pps_echo.empty() ? "kept" : r.pps_echo.c_str(), r.sres.c_str(),
              r.kc.c_str());
      if (expect) {
        if (r.have_expect) {
          const bool auth = opt.job == "auth";  // it reads no identity
          fprintf(out, " %-5s %-5s %-5s %-5s", auth ? "-" : yn(r.iccid_ok),
                  auth ? "-" : yn(r.imsi_ok), yn(r.sres_ok), yn(r.kc_ok));
        } else {
          fprintf(out, " %-23s", "(not in card file)");
        }
        matched += r.matched();
      }
      fprintf(out, " %s\n", r.ok ? "ok" : r.error.c_str());
    }
    print_inventory_end(out, opt, rep, matched);
  } else if (opt.job == "inventory" || opt.job == "auth") {
    // Within 100 columns: SPN and PPS, and which field differs, with --wide.
    fprintf(out, "%-7s %-4s %-20s %-15s %-8s %-16s", "CHANNEL", "SLOT", "ICCID", "IMSI", "SRES",
            "KC");
    if (expect) fprintf(out, " %-5s", "MATCH");
    fprintf(out, " %s\n", "STATUS");
    int matched = 0;
    for (const auto &r : rep.cards) {
      fprintf(out, "%-7u %-4u %-20s %-15s %-8s %-16s", r.id, channel_slot(r.id), r.iccid.c_str(),
              r.imsi.c_str(), r.sres.c_str(), r.kc.c_str());
      if (expect) fprintf(out, " %-5s", r.have_expect ? yn(r.matched()) : "-");
      matched += r.matched();
      fprintf(out, " %s\n", r.ok ? "ok" : r.error.c_str());
    }
    print_inventory_end(out, opt, rep, matched);
  } else if (opt.job == "serve") {
    fprintf(out, "%-8s %-5s %-5s %-4s %-21s %-6s %-5s %-6s %-10s %-8s %-7s %-6s %s\n", "CHANNEL",
            "BOARD", "SLOT", "NET", "ADDRESS", "KA AGE", "POWER", "DEV_ON", "KEEPALIVES",
            "SIM_DATA", "REPEATS", "DIGEST", "ATR");
    if (channels)
      for (const auto &[id, ch] : *channels)
        fprintf(out, "%-8u %-5u %-5u %-4s %-21s %-6s %-5s %-6s %-10llu %-8llu %-7llu %-6llu %s\n",
                id, ch.board(), ch.slot(), ch.tcp ? "tcp" : "udp", channel_address(ch).c_str(),
                keepalive_age(ch, "-").c_str(), power_name(ch.power), ch.dev_on ? "yes" : "no",
                static_cast<unsigned long long>(ch.keepalives),
                static_cast<unsigned long long>(ch.sim_data),
                static_cast<unsigned long long>(ch.repeats),
                static_cast<unsigned long long>(ch.bad_digests),
                ch.atr_seen ? to_hex(ch.atr).c_str() : "-");
  } else {
    bool timed = opt.job == "netcheck" || opt.job == "query" || opt.job == "reset";
    fprintf(out, "%-8s %-5s %-5s %-4s %s%s\n", "CHANNEL", "BOARD", "SLOT", "OK",
            timed ? "MIN/AVG/MAX ms        " : "", "DETAIL");
    for (const auto &a : rep.actions) {
      char t[64] = "";
      if (timed) {
        if (a.min_us >= 0) {
          char v[40];
          snprintf(v, sizeof v, "%.2f/%.2f/%.2f", a.min_us / 1000.0, a.avg_us / 1000.0,
                   a.max_us / 1000.0);
          snprintf(t, sizeof t, "%-22s", v);
        } else
          snprintf(t, sizeof t, "%-22s", "-");
      }
      fprintf(out, "%-8u %-5u %-5u %-4s %s %s\n", a.id, channel_board(a.id), channel_slot(a.id),
              a.ok ? "yes" : "NO", t, a.detail.c_str());
    }
  }
  const ServerStats &st = rep.stats;
  if (st.bad_digests || st.garbage)
    fprintf(out, "%llu digest mismatches, %llu bytes without a header\n",
            static_cast<unsigned long long>(st.bad_digests),
            static_cast<unsigned long long>(st.garbage));
  if (!rep.error.empty()) fprintf(out, "error: %s\n", rep.error.c_str());
}

}  // namespace tav
