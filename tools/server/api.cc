#include "tools/server/api.h"

#include <cctype>
#include <cstdio>
#include <set>

#include "tools/server/job_codec.h"
#include "tools/server/job_print.h"
#include "tools/server/registry_api.h"
#include "tools/options.h"

namespace tav {

extern const char PAGE_HTML[];  // page.html, built in

bool parse_id(const std::string &s, uint32_t *out) {
  std::optional<int64_t> n = tools::number(s, 0, 999999999);
  if (n) *out = static_cast<uint32_t>(*n);
  return n.has_value();
}

namespace {

// A job that failed answers with its report all the same, under a status
// that says how: nothing to work on, a wait that ran out, or a channel that
// failed or differs.
int job_http_status(const JobReport &rep) {
  if (rep.exit_status == 0) return 200;
  if (rep.error.rfind("only ", 0) == 0) return 504;
  if (rep.seen == 0) return 404;
  return 409;
}

constexpr int64_t TICK_MS = 20;
// Requests the server carries at once, and those waiting for one slot;
// beyond them a request is refused with 429 and asked to come back after
// RETRY_AFTER_S.
constexpr size_t MAX_HOSTED_JOBS = 64;
constexpr size_t MAX_QUEUED_PER_SLOT = 4;
constexpr int RETRY_AFTER_S = 1;
// Every job run for a request ends this long after its own wait for the
// channels, and within MAX_REQUEST_MS whatever it asked.
constexpr int64_t REQUEST_SLACK_MS = 60000;
constexpr int64_t MAX_REQUEST_MS = 600000;

// application/json, with or without parameters (charset).
bool is_json(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  if (type.size() != 16) return false;
  for (size_t i = 0; i < type.size(); ++i)
    if (tolower(static_cast<unsigned char>(type[i])) != "application/json"[i]) return false;
  return true;
}

// A field of the body into *out: absent leaves it; of another type, false
// with the reason.
bool get_field(const nlohmann::json &body, const char *name, bool *out, std::string *why) {
  if (!body.contains(name)) return true;
  if (!body[name].is_boolean()) {
    *why = std::string(name) + ": true or false";
    return false;
  }
  *out = body[name].get<bool>();
  return true;
}

bool get_field(const nlohmann::json &body, const char *name, int64_t *out, std::string *why) {
  if (!body.contains(name)) return true;
  if (!body[name].is_number_integer()) {
    *why = std::string(name) + ": a whole number";
    return false;
  }
  *out = body[name].get<int64_t>();
  return true;
}
// A running job's progress goes out as an event this often.
constexpr int64_t JOB_PROGRESS_MS = 1000;
// How long an APDU waits for the background identity read to give up the
// card (after its current exchange: far less).
constexpr int64_t PARK_MS = 3000;

std::string hex_upper(const Bytes &b) { return to_hex(b, HexCase::Upper); }

// Splits "/api/slots/1003/apdu" into its parts.
std::vector<std::string> path_parts(const std::string &path) {
  std::vector<std::string> parts;
  size_t i = 0;
  // Empty parts are dropped, so "/api//slots/" splits like "/api/slots", and "/" gives no parts at
  // all, which handle() answers with the page.
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// A command from its hex text: a 4-byte header gets P3 0; data behind the
// header must be exactly P3 bytes, or P3 bytes and a trailing Le, which T=0
// does not send.
std::optional<Apdu> parse_apdu(const std::string &hex, std::string *error) {
  auto b = from_hex(hex);
  if (!b || b->size() < 4) {
    *error = "apdu: at least 4 hex bytes (CLA INS P1 P2 [P3 [data]])";
    return std::nullopt;
  }
  if (b->size() == 4) b->push_back(0);
  Apdu a;
  std::copy(b->begin(), b->begin() + 5, a.header);
  size_t rest = b->size() - 5;
  // With nothing behind the header P3 is not checked, since it may be the length asked of the
  // card: A0B0000009 passes with no data. A0A40000023F00 leaves rest 2, equal to its P3.
  if (rest > 0) {
    size_t lc = a.header[4];
    if (rest != lc && rest != lc + 1) {
      *error = "apdu: P3 says " + std::to_string(lc) + " data bytes, " + std::to_string(rest) +
               " follow";
      return std::nullopt;
    }
    a.data.assign(b->begin() + 5, b->begin() + 5 + static_cast<long>(lc));
  }
  return a;
}

}  // namespace

nlohmann::json channel_json(const Channel &ch, int64_t now) {
  nlohmann::json ka = nullptr;
  if (ch.last_keepalive) ka = now - ch.last_keepalive;
  // Card, power and answer-to-reset as the slot's state has them.
  const SlotState state = ch.status.state;
  nlohmann::json power = nullptr;
  if (auto p = slot_powered(state)) power = *p;
  nlohmann::json dev_ch_en = nullptr;
  if (ch.status.dev_ch_en) dev_ch_en = *ch.status.dev_ch_en;
  return {{"id", ch.id},
          {"board", ch.board()},
          {"index", ch.slot()},
          {"state", slot_state_name(state)},
          {"state_since_ms", now - ch.status.since_ms},
          {"dev_ch_en", dev_ch_en},
          {"transport", ch.tcp ? "tcp" : "udp"},
          {"address", channel_address(ch)},
          // A card being reset is still taken as there until its window ends.
          {"card", state == SlotState::Card || (state == SlotState::Resetting && !ch.atr.empty())},
          {"power", power},
          {"dev_on", ch.dev_on},
          {"atr", ch.atr.empty() ? nlohmann::json(nullptr) : nlohmann::json(hex_upper(ch.atr))},
          {"keepalive_age_ms", ka},
          {"last_seen_age_ms", now - ch.last_seen},
          {"busy", ch.owner != nullptr && !ch.owner_yields},
          {"iccid", ch.iccid.empty() ? nlohmann::json() : nlohmann::json(ch.iccid)},
          {"imsi", ch.imsi.empty() ? nlohmann::json() : nlohmann::json(ch.imsi)},
          {"card_known", ch.card_known},
          {"counters",
           {{"keepalives", ch.keepalives},
            {"sim_data", ch.sim_data},
            {"reports", ch.reports},
            {"repeats", ch.repeats},
            {"bad_digests", ch.bad_digests},
            {"resets", ch.resets}}}};
}

// A job run for a request, answered when it is over.
struct Api::Hosted {
  uint32_t slot = 0;  // the one slot it works on; 0: several
  int64_t deadline = 0;
  std::function<bool()> gone;  // the client's connection has gone
  bool cancelled = false;
  std::string kind;  // the job's name
  uint64_t number = 0;
  int64_t progress_at = 0;  // when its progress went out last
  std::unique_ptr<Job> job;
  int64_t started_ms = 0;  // since the epoch
  std::function<HttpResponse(const JobReport &)> answer;
  HttpServer::Respond respond;
};

// One APDU sent for a request, the card's answer awaited.
struct Api::ApduOp {
  // The channel is looked up by this id again at the end instead of being held by pointer, as the
  // lookup may then find nothing.
  uint32_t id = 0;
  std::string command;
  T0Terminal term;
  HttpServer::Respond respond;
  // Set by finish_apdu(). The entry stays in the list until tick() erases it, so on_sim_data() can
  // finish it while walking that list.
  bool done = false;
};

Api::Api(Loop &loop, Server &server, JobOptions defaults)
    : loop_(loop),
      server_(server),
      metrics_(server),
      defaults_(std::move(defaults)),
      http_(loop,
            [this](const HttpRequest &req, HttpServer::Respond r) { handle(req, std::move(r)); }) {
  server_.add_listener(this);
}

Api::~Api() {
  server_.remove_listener(this);
  if (tick_timer_) loop_.cancel(tick_timer_);
  if (lease_timer_) loop_.cancel(lease_timer_);
  if (lease_wait_timer_) loop_.cancel(lease_wait_timer_);
  for (auto &op : apdus_)
    if (Channel *ch = server_.find(op->id); ch && ch->owner == op.get()) {
      ch->owner = nullptr;
      ch->card_busy = false;
    }
}

bool Api::start(const std::string &address, std::string *error) {
  http_host_ = address.substr(0, address.rfind(':'));
  if (!access_.load(defaults_.tokens_file, error) || !access_.may_listen(address, error))
    return false;
  if (!defaults_.tls_cert.empty() || !defaults_.tls_key.empty()) {
    std::string cert, key;
    if (!read_pem(defaults_.tls_cert, "--tls-cert", &cert, error) ||
        !read_pem(defaults_.tls_key, "--tls-key", &key, error))
      return false;
    http_.set_tls(std::move(cert), std::move(key));
  }
  return http_.start(address, error);
}

void Api::arm() {
  // At most one timer is pending, so this may be called after each new job or APDU.
  if (!tick_timer_)
    tick_timer_ = loop_.after(TICK_MS, [this] {
      // Cleared before tick(), whose closing arm() would otherwise take the timer as still pending
      // and end the ticking.
      tick_timer_ = 0;
      tick();
    });
}

void Api::tick() {
  int64_t now = mono_ms();
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    Hosted &h = **it;
    // A client gone: the job stops at the card's next exchange boundary.
    if (!h.cancelled && h.gone && h.gone()) {
      h.cancelled = true;
      h.job->cancel(now);
    }
    if (now >= h.deadline) {
      h.job->finish(now, true);
      HttpServer::Respond respond = std::move(h.respond);
      it = jobs_.erase(it);
      respond(error_response(504, "the request's time limit passed"));
      continue;
    }
    if (!h.job->step(now)) {
      if (now - h.progress_at >= JOB_PROGRESS_MS) job_event(h, "running", nullptr);
      ++it;
      continue;
    }
    JobReport rep = h.job->finish(now, false);
    settle_report(JobOptions{}, nullptr, &rep);
    metrics_.job_done(h.kind, rep.exit_status == 0);
    job_event(h, rep.exit_status == 0 ? "done" : "failed", &rep);
    if (feed_) feed_->job_done(h.kind, rep, h.started_ms);
    HttpServer::Respond respond = std::move(h.respond);
    HttpResponse resp = h.answer(rep);
    it = jobs_.erase(it);
    respond(std::move(resp));
  }
  for (auto it = apdus_.begin(); it != apdus_.end();) {
    ApduOp &op = **it;
    if (!op.done && op.term.tick(now) == T0Terminal::Step::Done) finish_apdu(op, now);
    if (op.done)
      it = apdus_.erase(it);
    else
      ++it;
  }
  for (auto it = parked_.begin(); it != parked_.end();) {
    Channel *ch = server_.find(it->id);
    if (ch && ch->owner && ch->owner_yields && now < it->until) {
      ++it;
      continue;
    }
    Parked p = std::move(*it);
    it = parked_.erase(it);
    if (!ch)
      p.respond(error_response(404, "no such slot: " + std::to_string(p.id)));
    else if (ch->owner)
      p.respond(error_response(409, "slot busy"));
    else
      start_apdu(*ch, p.body, std::move(p.respond));
  }
  if (!jobs_.empty() || !apdus_.empty() || !parked_.empty()) arm();
}

// One request on its way through a route: what the path's {placeholders}
// caught, in order, and the body as JSON.
// Every request the API answers. A GET route answers HEAD too; {x} matches
// one path segment, which the handler checks.
const Api::Route Api::ROUTES[] = {
    {"GET", "/", Role::Read, &Api::get_page, true},
    {"GET", "/index.html", Role::Read, &Api::get_page, true},
    {"GET", "/api/openapi.json", Role::Read, &Api::get_openapi},
    {"GET", "/api/slots", Role::Read, &Api::get_slots},
    {"GET", "/api/slots/{id}", Role::Read, &Api::get_slot},
    {"GET", "/api/boards", Role::Read, &Api::get_boards},
    {"GET", "/api/stats", Role::Read, &Api::get_stats},
    {"GET", "/api/events", Role::Read, &Api::get_events},
    {"GET", "/metrics", Role::Read, &Api::get_metrics},
    {"GET", "/healthz", Role::Read, &Api::get_healthz, true},
    {"POST", "/api/slots/{id}/clear-quarantine", Role::Admin, &Api::post_clear_quarantine},
    {"GET", "/api/cards", Role::Read, &Api::get_cards},
    {"GET", "/api/cards/{card}", Role::Read, &Api::get_card},
    {"POST", "/api/cards/{card}/apdu", Role::Operate, &Api::post_apdu},
    {"POST", "/api/cards/{card}/reset", Role::Operate, &Api::post_reset},
    {"POST", "/api/cards/{card}/power", Role::Operate, &Api::post_power},
    {"POST", "/api/cards/{card}/netcheck", Role::Operate, &Api::post_probe},
    {"POST", "/api/cards/{card}/query", Role::Operate, &Api::post_probe},
    {"POST", "/api/slots/{id}/apdu", Role::Operate, &Api::post_apdu},
    {"POST", "/api/slots/{id}/reset", Role::Operate, &Api::post_reset},
    {"POST", "/api/slots/{id}/power", Role::Operate, &Api::post_power},
    {"POST", "/api/slots/{id}/netcheck", Role::Operate, &Api::post_probe},
    {"POST", "/api/slots/{id}/query", Role::Operate, &Api::post_probe},
    {"POST", "/api/boards/{id}/reboot", Role::Admin, &Api::post_reboot},
    {"POST", "/api/cards/{card}/lease", Role::Operate, &Api::post_lease},
    {"POST", "/api/cards/{card}/release", Role::Operate, &Api::post_release},
    {"GET", "/api/leases", Role::Read, &Api::get_leases},
    {"GET", "/api/audit", Role::Admin, &Api::get_audit},
    {"GET", "/api/whoami", Role::Read, &Api::get_whoami},
    {"GET", "/api/tokens", Role::Admin, &Api::get_tokens},
    {"POST", "/api/jobs", Role::Operate, &Api::post_job},
    {"POST", "/api/inventory", Role::Operate, &Api::post_job},
    {"POST", "/api/auth", Role::Operate, &Api::post_job},
};

namespace {

// Whether the path's parts fit the pattern; the {x} parts go to `args`.
bool route_matches(const char *pattern, const std::vector<std::string> &parts,
                   std::vector<std::string> *args) {
  std::vector<std::string> want = path_parts(pattern);
  if (want.size() != parts.size()) return false;
  std::vector<std::string> caught;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].front() == '{')
      caught.push_back(parts[i]);
    else if (want[i] != parts[i])
      return false;
  }
  *args = std::move(caught);
  return true;
}

}  // namespace

RouteList Api::routes() {
  RouteList list;
  for (const Route &r : ROUTES) list.emplace_back(r.method, r.pattern);
  return list;
}

void Api::get_openapi(Call &c) { c.respond(json_response(200, openapi_json(routes()))); }

const Api::Route *Api::find_route(const std::string &method, const std::vector<std::string> &parts,
                                  std::vector<std::string> *args, bool *other_method) {
  const std::string &m = method == "HEAD" ? std::string("GET") : method;
  *other_method = false;
  for (const Route &r : ROUTES) {
    if (!route_matches(r.pattern, parts, args)) continue;
    if (m == r.method) return &r;
    *other_method = true;
  }
  return nullptr;
}

void Api::handle(const HttpRequest &req, HttpServer::Respond respond) {
  // Only requests meant for this server: a web page elsewhere must not
  // drive the cards through the user's browser, neither directly (its
  // Origin differs) nor by a name of its own rebound to this address (its
  // Host differs). With tokens the token is the guard (a page elsewhere has
  // none to send), and the server may be reached by any name.
  const std::string port = std::to_string(http_.port());
  const bool host_ok = req.host == "127.0.0.1:" + port || req.host == "localhost:" + port ||
                       req.host == "[::1]:" + port || req.host == http_host_ + ":" + port;
  if (!host_ok && !access_.tokens_in_force())
    return respond(error_response(403, "unexpected Host header"));
  const std::string scheme = http_.tls() ? "https://" : "http://";
  if (!req.origin.empty() && req.origin != scheme + req.host)
    return respond(error_response(403, "requests from another origin are refused"));
  const int64_t now = mono_ms();
  Call call{req, {}, nlohmann::json::object(), std::move(respond), now, {}, nullptr, 0, now};
  std::vector<std::string> parts = path_parts(req.path);
  bool other_method = false;
  const Route *route = find_route(req.method, parts, &call.args, &other_method);
  if (route) {
    call.route = route;
    int status = 0;
    std::string why;
    if (!route->open && !access_.admit(req, route->role, &call.who, &status, &why)) {
      HttpResponse r = error_response(status, why);
      if (status == 401) r.headers.emplace_back("WWW-Authenticate", "Bearer");
      return call.respond(std::move(r));
    }
    if (req.method != "GET" && req.method != "HEAD") audit_answer(call);
    // JSON only: a form of another site's page cannot make a request here
    // even where its browser sends no Origin.
    if (req.method == "POST" && !is_json(req.content_type))
      return call.respond(error_response(415, "a POST takes Content-Type: application/json"));
    if (req.method == "POST" && !req.body.empty()) {
      call.body = nlohmann::json::parse(req.body, nullptr, false);
      if (call.body.is_discarded() || !call.body.is_object())
        return call.respond(error_response(400, "the body must be a JSON object"));
      if (call.body.contains("wait_lease_s") && (!call.body["wait_lease_s"].is_number_integer() ||
                                                 call.body["wait_lease_s"].get<int64_t>() < 0))
        return call.respond(error_response(400, "wait_lease_s: a whole number of seconds"));
    }
    HttpServer::Respond answer = call.respond;  // the handler may move its own away
    try {
      return (this->*route->handler)(call);
    } catch (const nlohmann::json::exception &e) {
      // A field of the wrong type: the request's fault, answered and logged once.
      server_log("API %s %s: %s", req.method.c_str(), req.path.c_str(), e.what());
      return answer(error_response(400, std::string("a field of the body: ") + e.what()));
    }
  }
  if (other_method)
    return call.respond(error_response(405, "no such request: " + req.method + " " + req.path));
  if (parts.empty() || parts[0] != "api")
    return call.respond(error_response(404, "no such page: " + req.path));
  call.respond(error_response(404, "no such request: " + req.method + " " + req.path));
}

void Api::get_page(Call &c) { c.respond(HttpResponse{200, PAGE_HTML, "text/html; charset=utf-8"}); }

void Api::get_slots(Call &c) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto &[id, ch] : server_.channels()) list.push_back(slot_json(ch, c.now));
  c.respond(json_response(200, {{"slots", list}}));
}

void Api::get_slot(Call &c) {
  uint32_t id = 0;
  const Channel *ch = parse_id(c.args[0], &id) ? server_.find(id) : nullptr;
  if (!ch) return c.respond(error_response(404, "no such slot: " + c.args[0]));
  c.respond(json_response(200, slot_json(*ch, c.now)));
}

// A slot with its figures: commands, bytes, health, quarantine, sparkline.
nlohmann::json Api::slot_json(const Channel &ch, int64_t now) const {
  nlohmann::json j = channel_json(ch, now);
  j["metrics"] = metrics_.slot_json(ch.id, now);
  j["lease"] = lease_of(ch);
  return j;
}

LoopFigures Api::loop_figures() {
  LoopFigures f;
  for (const auto &[id, ch] : server_.channels())
    if (lease_held(ch)) f.leased.insert(id);
  f.event_streams = http_.streams();
  f.event_streams_dropped = http_.streams_dropped();
  if (feed_) f.registry_backlog = static_cast<int64_t>(feed_->registry().stats().backlog);
  return f;
}

void Api::get_metrics(Call &c) {
  Exposition e = exposition_for(c.req.accept);
  c.respond(
      HttpResponse{200, metrics_.render(e, c.now, loop_figures()), exposition_content_type(e)});
}

// Answered from the loop, so an answer says the loop runs; with a registry,
// 503 while its last commit failed.
void Api::get_healthz(Call &c) {
  if (feed_) {
    RegistryStats st = feed_->registry().stats();
    if (!st.writable) return c.respond(json_response(503, {{"ok", false}, {"registry", st.error}}));
  }
  c.respond(json_response(200, {{"ok", true}}));
}

void Api::post_clear_quarantine(Call &c) {
  Channel *ch = slot_of(c);
  if (!ch) return;
  bool was = metrics_.quarantined(ch->id);
  metrics_.clear_quarantine(ch->id);
  event("quarantine", *ch, {{"quarantined", false}});
  c.respond(json_response(200, {{"quarantined", false}, {"was_quarantined", was}}));
}

void Api::get_boards(Call &c) {
  std::map<uint32_t, std::vector<uint32_t>> boards;
  for (const auto &[id, ch] : server_.channels()) boards[ch.board()].push_back(id);
  nlohmann::json list = nlohmann::json::array();
  for (const auto &[b, ids] : boards) list.push_back({{"id", b}, {"slots", ids}});
  c.respond(json_response(200, {{"boards", list}}));
}

void Api::get_stats(Call &c) {
  const ServerStats &st = server_.stats();
  c.respond(json_response(
      200, {{"messages", st.messages},
            {"bad_digests", st.bad_digests},
            {"repeats", st.repeats},
            {"garbage", st.garbage},
            {"tcp_connections", st.tcp_connections},
            {"channels", server_.channels().size()},
            {"event_streams", http_.streams()},
            {"event_streams_dropped", http_.streams_dropped()},
            {"registry", feed_ ? registry_stats_json(feed_->registry()) : nlohmann::json()},
            {"uptime_ms", c.now - server_.started_ms()}}));
}

void Api::get_cards(Call &c) {
  if (!feed_) return c.respond(error_response(404, "this server keeps no registry (--no-db)"));
  registry_cards_request(feed_->registry(), "",
                         [respond = std::move(c.respond)](int status, nlohmann::json j) {
                           respond(json_response(status, j));
                         });
}

void Api::get_card(Call &c) {
  if (!feed_) return c.respond(error_response(404, "this server keeps no registry (--no-db)"));
  registry_cards_request(feed_->registry(), c.args[0],
                         [respond = std::move(c.respond)](int status, nlohmann::json j) {
                           respond(json_response(status, j));
                         });
}

void Api::set_registry(RegistryFeed *feed) {
  feed_ = feed;
  if (!feed_) return access_.audit.set_sink(nullptr);
  feed_->on_swapped([this](Channel &ch, const std::string &previous) {
    if (server_.config().verbose >= 1)
      server_log("channel %u: card_swapped %s -> %s", ch.id, previous.c_str(), ch.iccid.c_str());
    event("card_swapped", ch, {{"iccid", ch.iccid}, {"was_iccid", previous}, {"imsi", ch.imsi}});
  });
}

void Api::get_events(Call &c) {
  HttpResponse r;
  r.event_stream = true;
  r.body = ": events of tav_server\n\n";
  c.respond(std::move(r));
}

Channel *Api::slot_of(Call &c) {
  uint32_t id = 0;
  Channel *ch = parse_id(c.args[0], &id) ? server_.find(id) : nullptr;
  if (!ch && feed_ && looks_like_iccid(c.args[0])) {
    // A card by its ICCID: its slot here, or the server that serves it.
    int status = 0;
    nlohmann::json why;
    if (registry_card_channel(feed_->registry(), server_, c.args[0], &id, &status, &why)) {
      ch = server_.find(id);
    } else {
      if (status != 404) c.respond(json_response(status, why));
      if (status == 404)
        registry_card_elsewhere(feed_->registry(), c.args[0],
                                [respond = std::move(c.respond)](int st, nlohmann::json j) {
                                  respond(json_response(st, j));
                                });
      return nullptr;
    }
  }
  if (!ch) c.respond(error_response(404, "no such slot: " + c.args[0]));
  if (ch && !lease_allows(c, *ch)) return nullptr;
  return ch;
}

JobOptions Api::slot_job(const Channel &ch, const char *job) const {
  JobOptions o = defaults_;
  o.job = job;
  o.board = static_cast<int>(ch.board());
  o.slot_filter = {ch.slot()};
  o.wait_ms = 0;
  return o;
}

namespace {

ActionResult first_action(const JobReport &rep) {
  return rep.actions.empty() ? ActionResult{} : rep.actions.front();
}

}  // namespace

void Api::post_apdu(Call &c) {
  if (Channel *ch = slot_of(c)) start_apdu(*ch, c.body, std::move(c.respond));
}

void Api::post_reset(Call &c) {
  Channel *ch = slot_of(c);
  if (!ch) return;
  host(
      slot_job(*ch, "reset"),
      [](const JobReport &rep) {
        if (rep.actions.empty()) return error_response(409, "channel lost");
        ActionResult a = first_action(rep);
        if (!a.ok) return error_response(504, a.detail.empty() ? "no answer-to-reset" : a.detail);
        std::string atr = a.detail;
        for (char &x : atr) x = static_cast<char>(toupper(static_cast<unsigned char>(x)));
        return json_response(200, {{"atr", atr}, {"ms", a.avg_us / 1000.0}});
      },
      c);
}

void Api::post_power(Call &c) {
  Channel *ch = slot_of(c);
  if (!ch) return;
  if (!c.body.contains("on") || !c.body["on"].is_boolean())
    return c.respond(error_response(400, "power needs {\"on\": true|false}"));
  JobOptions o = slot_job(*ch, "power");
  o.power_off = !c.body["on"].get<bool>();
  host(
      o,
      [](const JobReport &rep) {
        if (rep.actions.empty()) return error_response(409, "channel lost");
        ActionResult a = first_action(rep);
        if (a.outcome == Outcome::NotReachable) return error_response(502, "slot not reachable");
        bool confirmed = a.outcome == Outcome::Done;
        bool ignored = a.outcome == Outcome::Ignored;
        return json_response(
            ignored ? 409 : 200,
            {{"confirmed", confirmed}, {"ignored", ignored}, {"detail", a.detail}});
      },
      c);
}

// netcheck or query, named by the path's last part.
void Api::post_probe(Call &c) {
  Channel *ch = slot_of(c);
  if (!ch) return;
  const std::string job = path_parts(c.req.path).back();
  host(
      slot_job(*ch, job.c_str()),
      [](const JobReport &rep) {
        if (rep.actions.empty()) return error_response(409, "channel lost");
        ActionResult a = first_action(rep);
        if (!a.ok) return error_response(504, "no answer");
        return json_response(200, {{"rtt_ms", a.avg_us / 1000.0}});
      },
      c);
}

void Api::post_reboot(Call &c) {
  uint32_t board = 0;
  bool known = false;
  if (parse_id(c.args[0], &board))
    for (const auto &[id, ch] : server_.channels()) known = known || ch.board() == board;
  if (!known) return c.respond(error_response(404, "no such board: " + c.args[0]));
  JobOptions o = defaults_;
  o.job = "reboot";
  o.board = static_cast<int>(board);
  host(
      o,
      [](const JobReport &rep) {
        bool sent = !rep.actions.empty() && rep.actions.front().ok;
        return sent ? json_response(200, {{"sent", true}})
                    : error_response(502, "board not reachable");
      },
      c);
}

// /api/jobs takes the job from the body; /api/inventory and /api/auth name it.
void Api::post_job(Call &c) {
  const std::string name = path_parts(c.req.path).back();
  if (name != "jobs") c.body["job"] = name;
  if (c.body.contains("iccid")) {
    // The card by ICCID: the job on its slot.
    if (!c.body["iccid"].is_string()) return c.respond(error_response(400, "iccid: a string"));
    if (!feed_) return c.respond(error_response(409, "this server keeps no registry (--no-db)"));
    uint32_t id = 0;
    int status = 0;
    nlohmann::json why;
    if (!registry_card_channel(feed_->registry(), server_, c.body["iccid"], &id, &status, &why))
      return c.respond(json_response(status, why));
    c.body.erase("iccid");
    c.body["board"] = id / 1000;
    c.body["slot_filter"] = {id % 1000};
  }
  JobOptions o = defaults_;
  std::string err;
  if (!job_options_from_json(c.body, &o, &err)) return c.respond(error_response(400, err));
  for (auto &[id, ch] : server_.channels()) {
    bool named = (o.board < 0 || ch.board() == static_cast<uint32_t>(o.board)) &&
                 (o.slot_filter.empty() || o.slot_filter.count(ch.slot()));
    if (named && !lease_allows(c, ch)) return;
  }
  host(
      o,
      [o](const JobReport &rep) {
        return json_response(job_http_status(rep), nlohmann::json(job_output_json(o, rep)));
      },
      c);
}

bool Api::over_caps(uint32_t slot, HttpResponse *refusal) const {
  // Those waiting for a lease count as running requests.
  size_t on_slot = 0;
  for (const auto &h : jobs_) on_slot += slot && h->slot == slot;
  for (const auto &w : lease_waiting_) on_slot += slot && w->lease_slot == slot;
  const size_t all = jobs_.size() + lease_waiting_.size();
  if (all < MAX_HOSTED_JOBS && on_slot < MAX_QUEUED_PER_SLOT) return false;
  *refusal = error_response(429, all >= MAX_HOSTED_JOBS
                                     ? "the server carries as many requests as it takes"
                                     : "the slot has as many requests waiting as it takes");
  refusal->headers.emplace_back("Retry-After", std::to_string(RETRY_AFTER_S));
  return true;
}

void Api::host(JobOptions opt, std::function<HttpResponse(const JobReport &)> answer, Call &c) {
  const uint32_t slot = opt.board >= 0 && opt.slot_filter.size() == 1
                            ? static_cast<uint32_t>(opt.board) * 1000 + *opt.slot_filter.begin()
                            : 0;
  if (HttpResponse r; over_caps(slot, &r)) return c.respond(std::move(r));
  HttpServer::Respond respond = std::move(c.respond);
  auto h = std::make_unique<Hosted>();
  h->slot = slot;
  h->gone = c.req.gone;
  // Within MAX_REQUEST_MS of its arrival, the time it waited for a lease included.
  h->deadline = std::min(c.now + std::min<int64_t>(opt.wait_ms + REQUEST_SLACK_MS, MAX_REQUEST_MS),
                         c.arrived + MAX_REQUEST_MS);
  opt.on_running_server = true;
  if (opt.slot_filter.empty())
    for (const auto &[id, ch] : server_.channels())
      if (metrics_.quarantined(id)) opt.quarantined.insert(id);
  h->kind = opt.job;
  h->job = std::make_unique<Job>(server_, opt);
  h->started_ms = epoch_ms();
  h->answer = std::move(answer);
  h->respond = std::move(respond);
  h->job->begin(mono_ms());
  h->number = ++job_number_;
  job_event(*h, "running", nullptr);
  jobs_.push_back(std::move(h));
  arm();
}

void Api::start_apdu(Channel &ch, const nlohmann::json &body, HttpServer::Respond respond) {
  if (!body.contains("apdu") || !body["apdu"].is_string())
    return respond(error_response(400, "apdu needs {\"apdu\": \"A0A40000023F00\"}"));
  std::string err;
  auto apdu = parse_apdu(body["apdu"].get<std::string>(), &err);
  if (!apdu) return respond(error_response(400, err));
  bool get_response = false;
  int64_t timeout = defaults_.cmd_timeout_ms;
  if (!get_field(body, "auto_get_response", &get_response, &err) ||
      !get_field(body, "timeout_ms", &timeout, &err))
    return respond(error_response(400, err));
  if (ch.lost) return respond(error_response(409, "channel lost"));
  if (ch.power == Power::Off) return respond(error_response(409, "slot powered off"));
  if (ch.atr.empty())
    return respond(error_response(409, "no card: no answer-to-reset seen (reset the slot)"));
  if (!card_free_for(ch, nullptr)) {
    // The background identity read gives the card up after its exchange.
    if (!ch.owner_yields) return respond(error_response(409, "slot busy"));
    parked_.push_back(Parked{ch.id, body, std::move(respond), mono_ms() + PARK_MS});
    return arm();
  }
  auto op = std::make_unique<ApduOp>();
  op->id = ch.id;
  op->command = hex_upper(apdu->wire());
  op->respond = std::move(respond);
  take_card(ch, op.get());
  ch.card_busy = true;
  ch.atr_used = true;
  // What a command of the user's leaves in the card (a file selected, a
  // code verified, ...) is not followed: the next job resets the card.
  ch.card_known = false;
  Bytes out;
  op->term.start(*apdu, mono_ms(), std::max<int64_t>(1, std::min<int64_t>(timeout, 600000)), &out,
                 get_response);
  if (!server_.send_sim_data(ch, out)) {
    ch.owner = nullptr;
    ch.card_busy = false;
    return op->respond(error_response(502, "slot not reachable"));
  }
  apdus_.push_back(std::move(op));
  arm();
}

void Api::finish_apdu(ApduOp &op, int64_t) {
  op.done = true;
  Channel *ch = server_.find(op.id);
  if (ch && ch->owner == &op) {
    ch->owner = nullptr;
    ch->card_busy = false;
  }
  const ApduResult &r = op.term.result();
  metrics_.job_done("apdu", r.ok);
  if (!r.ok) return op.respond(error_response(504, "card did not answer: " + r.error));
  Bytes resp = r.data;
  resp.push_back(static_cast<uint8_t>(r.sw >> 8));
  resp.push_back(static_cast<uint8_t>(r.sw));
  std::string hex = hex_upper(resp);
  if (ch) event("apdu", *ch, {{"apdu", op.command}, {"response", hex}});
  op.respond(json_response(200, {{"response", hex}, {"sw", hex.substr(hex.size() - 4)}}));
}

// A hosted job's progress: running (as far as it is), then done or failed.
void Api::job_event(Hosted &h, const char *state, const JobReport *rep) {
  JobProgress p = h.job->progress();
  h.progress_at = mono_ms();
  nlohmann::json d = {{"job", h.number},     {"kind", h.kind}, {"state", state},
                      {"seen", p.seen},      {"done", p.done}, {"failed", p.failed},
                      {"skipped", p.skipped}};
  if (rep && !rep->error.empty()) d["error"] = rep->error;
  http_.broadcast("job", d.dump());
}

void Api::event(const char *name, const Channel &ch, nlohmann::json data) {
  // data is this call's own copy; the channel's numbers replace any keys of the same names.
  data["id"] = ch.id;
  data["board"] = ch.board();
  data["index"] = ch.slot();
  http_.broadcast(name, data.dump());
}

void Api::on_channel(Channel &ch) {
  event("channel", ch, {{"state", "seen"}, {"slot", channel_json(ch, mono_ms())}});
}
void Api::on_lost(Channel &ch) { event("channel", ch, {{"state", "lost"}}); }
void Api::on_state(Channel &ch, SlotState was) {
  nlohmann::json slot = channel_json(ch, mono_ms());
  event("state", ch,
        {{"state", slot["state"]},
         {"was", slot_state_name(was)},
         {"card", slot["card"]},
         {"power", slot["power"]},
         {"atr", slot["atr"]},
         {"busy", slot["busy"]}});
}
void Api::on_atr(Channel &ch) { event("atr", ch, {{"atr", hex_upper(ch.atr)}}); }

void Api::on_sim_data(Channel &ch, const Bytes &b) {
  event("data", ch, {{"dir", "up"}, {"bytes", hex_upper(b)}});
  for (auto &op : apdus_) {
    // Finished entries of this channel may still wait for tick() to erase them, beside a newer one
    // that now owns the slot.
    if (op->id != ch.id || op->done) continue;
    int64_t now = mono_ms();
    // Fed byte by byte, since the terminal may have to send something in the middle of a chunk.
    // Once it is done, the rest of the chunk is not fed to it.
    for (uint8_t byte : b) {
      Bytes out;
      T0Terminal::Step s = op->term.feed(byte, now, &out);
      if (s == T0Terminal::Step::Send) {
        server_.send_sim_data(ch, out);
      } else if (s == T0Terminal::Step::Done) {
        finish_apdu(*op, now);
        break;
      }
    }
  }
}

void Api::on_sim_sent(Channel &ch, const Bytes &b) {
  event("data", ch, {{"dir", "down"}, {"bytes", hex_upper(b)}});
}

void Api::on_report(Channel &ch, uint8_t type) {
  // Any type but the three named is shown as "state_reply".
  const char *name = type == MSG_SIM_ON    ? "sim_on"
                     : type == MSG_SIM_OFF ? "sim_off"
                     : type == MSG_DEV_ON  ? "dev_on"
                                           : "state_reply";
  event(name, ch);
}

}  // namespace tav
