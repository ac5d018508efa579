// The API's leases, its caller and its audit trail: the routes that say who
// holds which card, and the checks that keep everyone else off it.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/server/api.h"
#include "tools/server/registry_api.h"

namespace tav {

namespace {

constexpr int64_t LEASE_DEFAULT_S = 3600;
// How often a request that waits for a lease looks again.
constexpr int64_t LEASE_WAIT_POLL_MS = 250;
// How long at most: a request ends within ten minutes of its arrival
// (api.cc), and this leaves the command itself its last minute.
constexpr int64_t LEASE_WAIT_MAX_S = 540;
// How long the start waits for the registry's leases.
constexpr int64_t LEASE_LOAD_MS = 10000;

std::string slot_key(const Channel &ch) { return "slot:" + std::to_string(ch.id); }

int64_t seconds_left(const Lease &l, int64_t now) { return (l.expires_ms - now + 999) / 1000; }

nlohmann::json lease_json(const std::string &card, const Lease &l, int64_t now) {
  return {{"card", card},
          {"holder", l.holder},
          {"maintenance", l.maintenance},
          {"granted_ms", l.granted_ms},
          {"expires_ms", l.expires_ms},
          {"expires_in_s", seconds_left(l, now)}};
}

HttpResponse locked(const std::string &card, const Lease &l, int64_t now) {
  nlohmann::json j = {{"error", "card " + card + " is leased to " + l.holder + " for " +
                                    std::to_string(seconds_left(l, now)) + " s more" +
                                    (l.maintenance ? " (maintenance)" : "")},
                      {"lease", lease_json(card, l, now)}};
  return json_response(423, j);
}

}  // namespace

bool read_pem(const std::string &path, const char *option, std::string *out, std::string *error) {
  if (path.empty()) {
    *error = std::string("HTTPS needs both --tls-cert and --tls-key; ") + option + " is missing";
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    *error = std::string(option) + " " + path + ": " + strerror(errno);
    return false;
  }
  std::stringstream s;
  s << in.rdbuf();
  *out = s.str();
  if (out->find("-----BEGIN ") == std::string::npos) {
    *error = std::string(option) + " " + path + ": not a PEM file";
    return false;
  }
  return true;
}

const Lease *Api::slot_lease(const Channel &ch, int64_t now, std::string *key) const {
  // A lease on the card (its ICCID) holds wherever it is; one on the slot
  // holds for whatever card is in it.
  for (const std::string &k : {slot_key(ch), ch.iccid}) {
    if (k.empty()) continue;
    if (const Lease *l = access_.leases.peek(k, now)) {
      if (key) *key = k;
      return l;
    }
  }
  return nullptr;
}

bool Api::lease_held(const Channel &ch) const { return slot_lease(ch, wall_ms(), nullptr); }

nlohmann::json Api::lease_of(const Channel &ch) const {
  int64_t now = wall_ms();
  std::string key;
  const Lease *l = slot_lease(ch, now, &key);
  return l ? lease_json(key, *l, now) : nlohmann::json(nullptr);
}

bool Api::lease_key(Call &c, std::string *key) {
  *key = c.args[0];
  if (looks_like_iccid(*key)) {
    // Only a card the server knows: in one of its slots, in its registry,
    // or already leased; a client cannot fill the table with names.
    bool known = access_.leases.cards().count(*key) || (feed_ && feed_->registry().card(*key));
    for (const auto &[id, ch] : server_.channels()) known = known || ch.iccid == *key;
    if (!known) c.respond(error_response(404, "no such card or slot: " + *key));
    return known;
  }
  uint32_t id = 0;
  const Channel *ch = parse_id(*key, &id) ? server_.find(id) : nullptr;
  if (!ch) c.respond(error_response(404, "no such card or slot: " + *key));
  if (ch) *key = slot_key(*ch);
  return ch != nullptr;
}

bool Api::lease_allows(Call &c, const Channel &ch) {
  int64_t now = wall_ms();
  for (const std::string &key : {slot_key(ch), ch.iccid}) {
    if (key.empty()) continue;
    const Lease *by = nullptr;
    if (!access_.leases.may_use(key, c.who.name, now, &by)) {
      const nlohmann::json &w = c.body.is_object() && c.body.contains("wait_lease_s")
                                    ? c.body["wait_lease_s"]
                                    : nlohmann::json(nullptr);
      if (w.is_number_integer() && w.get<int64_t>() > 0 && c.route) {
        if (!c.lease_wait_until)
          c.lease_wait_until = c.arrived + std::min(w.get<int64_t>(), LEASE_WAIT_MAX_S) * 1000;
        if (mono_ms() < c.lease_wait_until) {
          lease_wait(c, ch);
          lease_changes();
          return false;
        }
      }
      c.respond(locked(key, *by, now));
      lease_changes();
      return false;
    }
  }
  lease_changes();
  return true;
}

void Api::post_lease(Call &c) {
  std::string key;
  if (!lease_key(c, &key)) return;
  int64_t seconds = LEASE_DEFAULT_S;
  if (c.body.contains("seconds")) {
    const nlohmann::json &s = c.body["seconds"];
    if (!s.is_number_integer() || s.get<int64_t>() < 1 || s.get<int64_t>() > LEASE_MAX_MS / 1000)
      return c.respond(error_response(
          400, "seconds: a whole number from 1 to " + std::to_string(LEASE_MAX_MS / 1000)));
    seconds = s.get<int64_t>();
  }
  bool maintenance = false;
  if (c.body.contains("maintenance")) {
    if (!c.body["maintenance"].is_boolean())
      return c.respond(error_response(400, "maintenance: true or false"));
    maintenance = c.body["maintenance"].get<bool>();
  }
  if (maintenance && c.who.role < Role::Admin)
    return c.respond(error_response(403, "a maintenance lease needs the admin role"));
  int64_t now = wall_ms();
  const Lease *held = nullptr;
  LeaseOutcome o = access_.leases.take(key, c.who.name, seconds * 1000, maintenance, now, &held);
  if (o == LeaseOutcome::Locked) return c.respond(locked(key, *held, now));
  lease_saved(key);
  nlohmann::json j = lease_json(key, *held, now);
  j["outcome"] = lease_outcome_name(o);
  http_.broadcast("lease", j.dump());
  lease_changes();
  c.respond(json_response(200, j));
}

void Api::post_release(Call &c) {
  std::string key;
  if (!lease_key(c, &key)) return;
  if (c.body.contains("force") && !c.body["force"].is_boolean())
    return c.respond(error_response(400, "force: true or false"));
  bool force = c.body.contains("force") && c.body["force"].get<bool>();
  if (force && c.who.role < Role::Admin)
    return c.respond(error_response(403, "breaking another's lease needs the admin role"));
  int64_t now = wall_ms();
  LeaseOutcome o = access_.leases.release(key, c.who.name, force, now);
  if (o == LeaseOutcome::Locked) {
    const Lease *by = access_.leases.in_force(key, now);
    return c.respond(locked(key, *by, now));
  }
  if (o == LeaseOutcome::NotHeld)
    return c.respond(error_response(404, c.who.name + " holds no lease on " + key));
  lease_saved(key);
  nlohmann::json j = {{"card", key}, {"outcome", lease_outcome_name(o)}};
  http_.broadcast("lease", j.dump());
  lease_changes();
  c.respond(json_response(200, j));
}

void Api::get_leases(Call &c) {
  int64_t now = wall_ms();
  access_.leases.expire(now);
  lease_changes();
  nlohmann::json list = nlohmann::json::array();
  for (const auto &[card, l] : access_.leases.cards()) {
    if (!l.active) continue;
    nlohmann::json j = lease_json(card, *l.active, now);
    if (l.suspended) {
      j["suspended"] = lease_json(card, *l.suspended, now);
      j["suspended"]["left_s"] = l.suspended_left_ms / 1000;
      j["suspended"].erase("expires_ms");
      j["suspended"].erase("expires_in_s");
    }
    list.push_back(j);
  }
  c.respond(json_response(200, {{"leases", list}}));
}

void Api::get_audit(Call &c) {
  c.respond(json_response(200, {{"entries", access_.audit.list(0, 1000)}}));
}

void Api::get_whoami(Call &c) {
  c.respond(json_response(200, {{"name", c.who.name},
                                {"role", role_name(c.who.role)},
                                {"tokens", access_.tokens_in_force()}}));
}

// The tokens' names and roles; never their hashes.
void Api::get_tokens(Call &c) {
  nlohmann::json list = nlohmann::json::array();
  for (const Token &t : access_.tokens())
    list.push_back({{"name", t.name}, {"role", role_name(t.role)}});
  c.respond(json_response(200, {{"tokens", list}}));
}

void Api::lease_changes() {
  for (const LeaseChange &ch : access_.leases.take_changes()) {
    lease_saved(ch.card);
    nlohmann::json j = lease_json(ch.card, ch.lease, wall_ms());
    j["outcome"] = ch.what;
    http_.broadcast("lease", j.dump());
  }
  if (lease_timer_) loop_.cancel(lease_timer_);
  lease_timer_ = 0;
  int64_t next = access_.leases.next_expiry();
  if (next < 0) return;
  lease_timer_ = loop_.after(std::max<int64_t>(1, next - wall_ms()), [this] {
    lease_timer_ = 0;
    access_.leases.expire(wall_ms());
    lease_changes();
  });
}

void Api::lease_wait(Call &c, const Channel &ch) {
  if (HttpResponse r; !c.parked && over_caps(ch.id, &r)) return c.respond(std::move(r));
  c.parked = true;
  c.lease_slot = ch.id;
  lease_waiting_.push_back(std::make_shared<Call>(std::move(c)));
  if (!lease_wait_timer_)
    lease_wait_timer_ = loop_.after(LEASE_WAIT_POLL_MS, [this] { lease_retry(); });
}

void Api::lease_retry() {
  lease_wait_timer_ = 0;
  std::list<std::shared_ptr<Call>> waiting;
  waiting.swap(lease_waiting_);
  for (auto &held : waiting) {
    // A client gone: answered, so that its connection closes now.
    if (held->req.gone && held->req.gone()) {
      held->respond(error_response(408, "the client went away while waiting for the lease"));
      continue;
    }
    held->now = mono_ms();
    (this->*held->route->handler)(*held);  // waits again, runs, or answers 423 at its deadline
  }
}

void Api::lease_saved(const std::string &card) {
  if (!feed_) return;
  auto it = access_.leases.cards().find(card);
  feed_->registry().lease_put(card, it == access_.leases.cards().end() ? CardLease{} : it->second);
}

bool Api::keep_access(std::string *error) {
  if (!feed_) return true;
  Registry &reg = feed_->registry();
  std::map<std::string, CardLease> kept;
  if (!reg.load_leases(&kept, LEASE_LOAD_MS, error)) return false;
  for (auto &[card, lease] : kept) access_.leases.restore(card, std::move(lease));
  if (!kept.empty() && server_.config().verbose >= 0)
    server_log("%zu leases kept by the registry hold again", kept.size());
  access_.audit.set_sink([&reg](const AuditEntry &e) { reg.audit(e); });
  lease_changes();  // those that ended while the server was away
  return true;
}

void Api::audit_answer(Call &c) {
  std::string card = c.args.empty() ? "" : c.args[0];
  c.respond = [this, who = c.who.name, action = c.req.method + " " + c.req.path, card,
               inner = std::move(c.respond)](HttpResponse r) {
    std::string detail;
    if (r.status >= 400) {
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      if (j.is_object() && j.contains("error") && j["error"].is_string()) detail = j["error"];
    }
    access_.audit.record({0, 0, who, action, card, r.status, detail});
    inner(std::move(r));
  };
}

}  // namespace tav
