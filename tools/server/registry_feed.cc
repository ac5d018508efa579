#include "tools/server/registry_feed.h"

namespace tav {

std::string registry_slot_state(const Channel &ch) { return slot_state_name(ch.status.state); }

std::unique_ptr<Registry> open_serve_registry(const std::string &db, const std::string &api,
                                              std::string *error) {
  std::string path = db;
  if (path.empty() && (path = default_registry_path(error)).empty()) return nullptr;
  // The server is known by the address of its API: that is what another
  // server answers for a card this one serves.
  return Registry::open(path, api, api, error);
}

RegistryFeed::RegistryFeed(Loop &loop, Server &server, std::unique_ptr<Registry> registry)
    : loop_(loop),
      server_(server),
      registry_(std::move(registry)),
      identity_(loop, server, [this](Channel &ch, const std::string &p) { identified(ch, p); }) {
  // The cards the registry knows in each slot need no read while they
  // answer as they did.
  for (const auto &[channel, iccid] : registry_->slot_cards())
    if (const CardPlace *c = registry_->card(iccid); c && c->server == registry_->server())
      identity_.remember(channel, {c->atr, iccid, c->imsi});
  registry_->attach(loop_);
  server_.add_listener(&identity_);
  server_.add_listener(this);
  timer_ = loop_.after(REGISTRY_FEED_MS, [this] { tick(); });
}

RegistryFeed::~RegistryFeed() {
  if (timer_) loop_.cancel(timer_);
  if (flush_timer_) loop_.cancel(flush_timer_);
  flush();
  server_.remove_listener(this);
  server_.remove_listener(&identity_);
  registry_->detach();
  if (!registry_->drain(REGISTRY_EXIT_MS))
    server_log("registry: %llu writes could not be committed before the end",
               static_cast<unsigned long long>(registry_->stats().backlog));
}

// A slot's first state goes at once; later ones at the next flush, so a
// reset (card, resetting, card within the window) costs no write at all.
void RegistryFeed::slot(Channel &ch) {
  Seen &s = seen_[ch.id];
  if (!s.state.empty()) {
    changed_.insert(ch.id);
    if (!flush_timer_) flush_timer_ = loop_.after(REGISTRY_SLOT_FLUSH_MS, [this] { flush(); });
    return;
  }
  registry_->board_seen(ch.board(), channel_address(ch), epoch_ms());
  s.state = registry_slot_state(ch);
  registry_->slot_state(ch.id, s.state, epoch_ms());
}

void RegistryFeed::flush() {
  flush_timer_ = 0;
  for (uint32_t id : changed_) {
    Channel *ch = server_.find(id);
    Seen &s = seen_[id];
    if (!ch || registry_slot_state(*ch) == s.state) continue;
    s.state = registry_slot_state(*ch);
    registry_->slot_state(id, s.state, epoch_ms());
  }
  changed_.clear();
}

void RegistryFeed::on_channel(Channel &ch) { slot(ch); }
void RegistryFeed::on_lost(Channel &ch) { slot(ch); }
void RegistryFeed::on_state(Channel &ch, SlotState) { slot(ch); }

void RegistryFeed::identified(Channel &ch, const std::string &previous) {
  registry_->card_seen(ch.id, ch.iccid, ch.imsi, to_hex(ch.atr), epoch_ms());
  if (!previous.empty() && previous != ch.iccid && swapped_) swapped_(ch, previous);
}

void RegistryFeed::job_done(const std::string &job, const JobReport &rep, int64_t started_ms) {
  int64_t now = epoch_ms();
  for (const CardResult &c : rep.cards) {
    Channel *ch = server_.find(c.id);
    if (ch && c.ok && !c.iccid.empty()) identity_.learned(*ch, c.iccid, c.imsi);
    std::string iccid = !c.iccid.empty() ? c.iccid : ch ? ch->iccid : "";
    if (iccid.empty()) continue;
    std::string outcome = !c.ok            ? "failed"
                          : !c.have_expect ? "done"
                          : c.matched()    ? "matched"
                                           : "differs";
    registry_->job_result(iccid, job, outcome, c.error, started_ms, now);
    CardCounts d;
    if (!c.ok && c.error.find("timeout") != std::string::npos) d.timeouts = 1;
    if (!c.ok && c.error.find("SW") != std::string::npos) d.sw_errors = 1;
    if (d.timeouts || d.sw_errors) registry_->count(iccid, d);
  }
  for (const ActionResult &a : rep.actions) {
    Channel *ch = server_.find(a.id);
    if (!ch || ch->iccid.empty()) continue;
    registry_->job_result(ch->iccid, job, a.ok ? "done" : "failed", a.detail, started_ms, now);
  }
}

// Boards seen and the cards' counters, now and then rather than with
// every message.
void RegistryFeed::tick() {
  timer_ = loop_.after(REGISTRY_FEED_MS, [this] { tick(); });
  std::map<uint32_t, std::string> boards;
  for (auto &[id, ch] : server_.channels()) {
    Seen &s = seen_[id];
    if (!ch.lost) boards.emplace(ch.board(), channel_address(ch));
    CardCounts d;
    d.resets = static_cast<int64_t>(ch.resets - s.resets);
    d.bad_digests = static_cast<int64_t>(ch.bad_digests - s.bad_digests);
    s.resets = ch.resets;
    s.bad_digests = ch.bad_digests;
    if (!ch.iccid.empty() && (d.resets || d.bad_digests)) registry_->count(ch.iccid, d);
  }
  for (const auto &[board, address] : boards) registry_->board_seen(board, address, epoch_ms());
}

}  // namespace tav
