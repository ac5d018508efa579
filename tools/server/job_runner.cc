#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>

#include "tools/server/card_program.h"
#include "tools/server/jobs.h"

namespace tav {

namespace {

volatile sig_atomic_t g_stop = 0;
void on_stop_signal(int) { g_stop = 1; }

constexpr int64_t TICK_MS = 20;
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
      // nothing more to wait for, even when none matches; unless it knows
      // no channel of the board yet and has not run a keepalive period.
      if (opt_.slots <= 0 && opt_.on_running_server && !server_just_started(now)) waiting_ = false;
    }
    return !waiting_ && all_done();
  }

  // Whether a hosted job still waits for the daemon's first keepalive:
  // the server has not run a keepalive period and knows no channel of the
  // board asked for.
  bool server_just_started(int64_t now) const {
    if (now - server_.started_ms() >= FIRST_KEEPALIVE_MS) return false;
    for (const auto &[id, ch] : server_.channels())
      if (opt_.board < 0 || ch.board() == static_cast<uint32_t>(opt_.board)) return false;
    return true;
  }

  // Ends what is still running and gives the report (exit status not yet set).
  JobReport finish(int64_t now, bool interrupted) {
    server_.remove_listener(this);
    for (auto &[id, run] : runs_)
      if (!run->done()) run->fail(now, "interrupted");
    JobReport rep;
    rep.seen = seen_;
    rep.skipped.assign(skipped_.begin(), skipped_.end());
    for (auto &[id, run] : runs_) rep.cards.push_back(run->result());
    for (auto &[id, a] : actions_) {
      if (!a.done && a.res.outcome == Outcome::Pending) {
        a.res.outcome = Outcome::Interrupted;
        a.res.detail = "interrupted";
      }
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
    // A daemon with another key makes no channel: what shows is the count
    // of messages whose digest did not verify.
    const uint64_t refused = st.bad_digests - stats0_.bad_digests - rep.stats.bad_digests;
    if (!rep.error.empty() && refused > 0 && (opt_.slots <= 0 || seen_ < opt_.slots))
      rep.error += "; " + std::to_string(refused) + " digest mismatches (is --key right?)";
    return rep;
  }

  void cancel(int64_t now) {
    waiting_ = false;
    for (auto &[id, run] : runs_) run->cancel(now);
    for (auto &[id, a] : actions_) {
      if (a.done) continue;
      a.done = true;
      a.start_at = 0;
      a.res.outcome = Outcome::Interrupted;
      a.res.detail = "cancelled";
    }
  }

  int seen() const { return seen_; }
  JobProgress progress() const {
    JobProgress p;
    p.seen = seen_;
    p.done = done_count();
    for (const auto &[id, run] : runs_) p.failed += run->done() && !run->result().ok;
    for (const auto &[id, a] : actions_) p.failed += a.done && !a.res.ok;
    p.skipped = static_cast<int>(skipped_.size());
    return p;
  }
  int done_count() const {
    int n = 0;
    for (const auto &[id, run] : runs_) n += run->done();
    for (const auto &[id, a] : actions_) n += a.done;
    return n;
  }

  void on_channel(Channel &ch) override {
    if (!selected(opt_, ch)) return;
    if (opt_.slot_filter.empty() && opt_.quarantined.count(ch.id)) {
      skipped_.insert(ch.id);
      return;
    }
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
      it->second.res.outcome = Outcome::Done;
      it->second.res.detail = to_hex(ch.atr);
      it->second.res.max_us = it->second.res.min_us = it->second.res.avg_us =
          mono_us() - it->second.sent_us;
      it->second.done = true;
    }
  }

  // A reset whose no-card window passed without an answer found no card:
  // said then, not after the answer-to-reset's own time limit.
  void on_state(Channel &ch, SlotState) override {
    auto it = actions_.find(ch.id);
    if (it == actions_.end() || opt_.job != "reset" || it->second.done || !it->second.sent_at ||
        ch.status.state != SlotState::NoCard)
      return;
    it->second.done = true;
    it->second.res.outcome = Outcome::NoAnswer;
    it->second.res.detail = "no card: no answer-to-reset within the daemon's no-card window";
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
        it->second.res.outcome = Outcome::Done;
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
      start_power(ch, a, now);
    } else if (job == "reboot") {
      // One request per board is enough: the whole machine reboots.
      if (boards_rebooted_.insert(ch.board()).second) {
        bool ok = server_.send(ch, MSG_REBOOT, {}, 1, ch.id);
        a.res.ok = ok;
        a.res.outcome = ok ? Outcome::Done : Outcome::NotReachable;
        a.res.detail = ok ? "reboot sent" : "not reachable";
      } else {
        a.res.ok = true;
        a.res.outcome = Outcome::Done;
        a.res.detail = "board already asked";
      }
      a.done = true;
    } else if (job == "netcheck" || job == "query") {
      send_probe(ch, a, now);
    }
  }

  // The daemon reports nothing for a remote switch. Whether it obeys one is
  // its TAV_DEV_CH_EN, which its power-on reports show; when that is not
  // known, a report of the new state within the time limit confirms it.
  void start_power(Channel &ch, Action &a, int64_t now) {
    const std::optional<bool> obeys = ch.status.dev_ch_en;
    const bool remote_off = ch.status.remote_off;
    const bool off = slot_powered(ch.status.state) == false;
    // Not sent where it could only do what the server cannot tell: a slot
    // switched off on the board is not switched on by a request.
    if (obeys == true && !opt_.power_off && off && !remote_off)
      return settle(a, false, Outcome::Ignored,
                    "not sent: the slot was switched off on the board (keypad or control pipe); "
                    "a power request switches on only what a power request switched off");
    bool ok = server_.send(ch, MSG_POWER_CTRL, {}, opt_.power_off ? 1 : 0, ch.id);
    a.res.sent = 1;
    if (!ok) return settle(a, false, Outcome::NotReachable, "not reachable");
    if (obeys == false)
      return settle(a, false, Outcome::Ignored,
                    "ignored: the board's TAV_DEV_CH_EN is 0 (its daemon obeys power requests "
                    "only with it set)");
    if (obeys == true && opt_.power_off) return settle(a, true, Outcome::Done, "off");
    if (obeys == true && !off) return settle(a, true, Outcome::Done, "on already");
    if (obeys == true) {
      // Powered again, the card is still held in reset: a reset brings it back.
      server_.send(ch, MSG_SIM_RESET, {}, 1, ch.id);
      return settle(a, true, Outcome::Done, "on, reset for its answer-to-reset");
    }
    a.res.detail =
        "sent, not confirmed: whether the board's daemon obeys power requests "
        "(TAV_DEV_CH_EN) is known once it reports a slot switched on";
    a.sent_at = now;
    a.deadline = now + POWER_CONFIRM_MS;
  }

  void settle(Action &a, bool ok, Outcome outcome, const char *detail) {
    a.done = true;
    a.res.ok = ok;
    a.res.outcome = outcome;
    a.res.detail = detail;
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
      a.res.outcome = a.res.ok ? Outcome::Done : Outcome::NoAnswer;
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
        a.res.outcome = Outcome::NoAnswer;
        a.res.detail = "no answer-to-reset";
      } else if (opt_.job == "power") {
        a.done = true;
        a.res.ok = !opt_.confirm;
        a.res.outcome = Outcome::NotConfirmed;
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
  std::set<uint32_t> skipped_;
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

Job::Job(Server &server, const JobOptions &opt)
    : runner_(std::make_unique<JobRunner>(server, opt)) {}
Job::~Job() = default;
void Job::begin(int64_t now) { runner_->begin(now); }
bool Job::step(int64_t now) { return runner_->step(now); }
void Job::cancel(int64_t now) { runner_->cancel(now); }
JobReport Job::finish(int64_t now, bool interrupted) { return runner_->finish(now, interrupted); }
JobProgress Job::progress() const { return runner_->progress(); }

void settle_report(const JobOptions &opt, const std::map<uint32_t, CardInfo> *cards,
                   JobReport *rep) {
  rep->unseen.clear();
  if (cards)
    for (auto &r : rep->cards) compare(*cards, r, opt.job != "auth");
  if (cards && (opt.job == "inventory" || opt.job == "auth"))
    for (const auto &[slot, card] : *cards) {
      if (!opt.slot_filter.empty() && !opt.slot_filter.count(slot)) continue;
      bool seen = false;
      for (const auto &r : rep->cards) seen = seen || channel_slot(r.id) == slot;
      if (!seen) rep->unseen.push_back(slot);
    }
  if (rep->stats.bad_digests && rep->error.empty())
    rep->error = std::to_string(rep->stats.bad_digests) + " digest mismatches (is --key right?)";
  bool ok = rep->error.empty();
  for (const auto &r : rep->cards) ok = ok && r.ok && (!cards || r.matched());
  for (const auto &a : rep->actions) ok = ok && a.ok;
  if (opt.job != "serve" && rep->seen == 0) ok = false;
  if (!rep->unseen.empty()) ok = false;
  rep->exit_status = ok ? 0 : 1;
}

void print_keepalive_wait(const std::string &job, int64_t left_ms) {
  // A daemon's channel first speaks with its keepalive, every 30 s.
  int64_t s = std::clamp<int64_t>((left_ms + 999) / 1000, 0, FIRST_KEEPALIVE_MS / 1000 - 5);
  fprintf(stderr, "\r%s: waiting for the daemon's keepalive, \u2264 %lld s   ", job.c_str(),
          static_cast<long long>(s));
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
  const int64_t t0 = mono_ms();
  runner.begin(t0);
  bool progress = opt.progress < 0 ? isatty(2) : opt.progress > 0;
  int64_t last_progress = 0;
  while (!loop.stopped()) {
    int64_t now = mono_ms();
    if (runner.step(now)) break;
    if (progress && now - last_progress >= 200) {
      last_progress = now;
      if (runner.seen() == 0)
        print_keepalive_wait(opt.job, opt.wait_ms - (now - t0));
      else
        fprintf(stderr, "\r%s: %d channels seen, %d done%30s", opt.job.c_str(), runner.seen(),
                runner.done_count(), "");
    }
    loop.run_once(TICK_MS);
    if (g_stop) loop.stop();
  }
  if (progress) fprintf(stderr, "\r%60s\r", "");
  JobReport rep = runner.finish(mono_ms(), loop.stopped());
  settle_report(opt, have_cards ? &cards : nullptr, &rep);
  return rep;
}

}  // namespace tav
