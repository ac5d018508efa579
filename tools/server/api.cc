#include "tools/server/api.h"

#include <cctype>
#include <cstdio>
#include <set>

#include "tools/server/job_codec.h"
#include "tools/server/job_print.h"

namespace tav {

extern const char PAGE_HTML[];  // page.html, built in

namespace {

constexpr int64_t TICK_MS = 20;

std::string hex_upper(const Bytes &b) { return to_hex(b, HexCase::Upper); }

HttpResponse json_response(int status, const nlohmann::json &j) {
  return HttpResponse{status, j.dump()};
}

HttpResponse error_response(int status, const std::string &why) {
  return json_response(status, {{"error", why}});
}

const char *power_json(Power p) {
  return p == Power::On ? "on" : p == Power::Off ? "off" : nullptr;
}

// Splits "/api/slots/1003/apdu" into its parts.
std::vector<std::string> path_parts(const std::string &path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

bool parse_id(const std::string &s, uint32_t *out) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  *out = static_cast<uint32_t>(std::stoul(s));
  return true;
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
  // The daemon sends keepalives only for a detected, powered card.
  bool card = ch.atr_seen || (ch.last_keepalive && now - ch.last_keepalive <= CHANNEL_LOST_MS);
  nlohmann::json power = nullptr;
  if (const char *p = power_json(ch.power)) power = std::string(p) == "on";
  return {{"id", ch.id},
          {"board", ch.board()},
          {"index", ch.slot()},
          {"state", ch.lost ? "lost" : "seen"},
          {"transport", ch.tcp ? "tcp" : "udp"},
          {"address", channel_address(ch)},
          {"card", card},
          {"power", power},
          {"dev_on", ch.dev_on},
          {"atr", ch.atr.empty() ? nlohmann::json(nullptr) : nlohmann::json(hex_upper(ch.atr))},
          {"keepalive_age_ms", ka},
          {"last_seen_age_ms", now - ch.last_seen},
          {"busy", ch.owner != nullptr},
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
  std::unique_ptr<Job> job;
  std::function<HttpResponse(const JobReport &)> answer;
  HttpServer::Respond respond;
};

// One APDU sent for a request, the card's answer awaited.
struct Api::ApduOp {
  uint32_t id = 0;
  std::string command;
  T0Terminal term;
  HttpServer::Respond respond;
  bool done = false;
};

Api::Api(Loop &loop, Server &server, JobOptions defaults)
    : loop_(loop),
      server_(server),
      defaults_(std::move(defaults)),
      http_(loop,
            [this](const HttpRequest &req, HttpServer::Respond r) { handle(req, std::move(r)); }) {
  server_.add_listener(this);
}

Api::~Api() {
  server_.remove_listener(this);
  if (tick_timer_) loop_.cancel(tick_timer_);
  for (auto &op : apdus_)
    if (Channel *ch = server_.find(op->id); ch && ch->owner == op.get()) {
      ch->owner = nullptr;
      ch->card_busy = false;
    }
}

bool Api::start(const std::string &address, std::string *error) {
  http_host_ = address.substr(0, address.rfind(':'));
  return http_.start(address, error);
}

void Api::arm() {
  if (!tick_timer_)
    tick_timer_ = loop_.after(TICK_MS, [this] {
      tick_timer_ = 0;
      tick();
    });
}

void Api::tick() {
  int64_t now = mono_ms();
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    Hosted &h = **it;
    if (!h.job->step(now)) {
      ++it;
      continue;
    }
    JobReport rep = h.job->finish(now, false);
    settle_report(JobOptions{}, nullptr, &rep);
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
  if (!jobs_.empty() || !apdus_.empty()) arm();
}

void Api::handle(const HttpRequest &req, HttpServer::Respond respond) {
  // Only requests meant for this server: a web page elsewhere must not
  // drive the cards through the user's browser, neither directly (its
  // Origin differs) nor by a name of its own rebound to this address (its
  // Host differs).
  const std::string port = std::to_string(http_.port());
  const bool host_ok = req.host == "127.0.0.1:" + port || req.host == "localhost:" + port ||
                       req.host == "[::1]:" + port || req.host == http_host_ + ":" + port;
  if (!host_ok) return respond(error_response(403, "unexpected Host header"));
  if (!req.origin.empty() && req.origin != "http://" + req.host)
    return respond(error_response(403, "requests from another origin are refused"));
  std::vector<std::string> p = path_parts(req.path);
  const bool get = req.method == "GET" || req.method == "HEAD";
  const bool post = req.method == "POST";
  nlohmann::json body = nlohmann::json::object();
  if (post && !req.body.empty()) {
    body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return respond(error_response(400, "the body must be a JSON object"));
  }
  int64_t now = mono_ms();
  if (get && (p.empty() || (p.size() == 1 && p[0] == "index.html")))
    return respond(HttpResponse{200, PAGE_HTML, "text/html; charset=utf-8"});
  if (p.empty() || p[0] != "api") return respond(error_response(404, "no such page: " + req.path));
  if (p.size() == 2 && p[1] == "slots" && get) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto &[id, ch] : server_.channels()) list.push_back(channel_json(ch, now));
    return respond(json_response(200, {{"slots", list}}));
  }
  if (p.size() == 2 && p[1] == "boards" && get) {
    std::map<uint32_t, std::vector<uint32_t>> boards;
    for (const auto &[id, ch] : server_.channels()) boards[ch.board()].push_back(id);
    nlohmann::json list = nlohmann::json::array();
    for (const auto &[b, ids] : boards) list.push_back({{"id", b}, {"slots", ids}});
    return respond(json_response(200, {{"boards", list}}));
  }
  if (p.size() == 2 && p[1] == "stats" && get) {
    const ServerStats &st = server_.stats();
    return respond(json_response(200, {{"messages", st.messages},
                                       {"bad_digests", st.bad_digests},
                                       {"repeats", st.repeats},
                                       {"garbage", st.garbage},
                                       {"tcp_connections", st.tcp_connections},
                                       {"channels", server_.channels().size()}}));
  }
  if (p.size() == 2 && p[1] == "events" && get) {
    HttpResponse r;
    r.event_stream = true;
    r.body = ": events of tav_server\n\n";
    return respond(std::move(r));
  }
  if (p.size() >= 3 && p[1] == "slots") {
    uint32_t id = 0;
    if (!parse_id(p[2], &id)) return respond(error_response(404, "no such slot: " + p[2]));
    if (p.size() == 3 && get) {
      const Channel *ch = server_.find(id);
      if (!ch) return respond(error_response(404, "no such slot: " + p[2]));
      return respond(json_response(200, channel_json(*ch, now)));
    }
    if (p.size() == 4 && post) return slot_request(id, p[3], body, std::move(respond));
  }
  if (p.size() == 4 && p[1] == "boards" && p[3] == "reboot" && post) {
    uint32_t board = 0;
    bool known = false;
    if (parse_id(p[2], &board))
      for (const auto &[id, ch] : server_.channels()) known = known || ch.board() == board;
    if (!known) return respond(error_response(404, "no such board: " + p[2]));
    JobOptions o = defaults_;
    o.job = "reboot";
    o.board = static_cast<int>(board);
    return host(
        o,
        [](const JobReport &rep) {
          bool sent = !rep.actions.empty() && rep.actions.front().ok;
          return sent ? json_response(200, {{"sent", true}})
                      : error_response(502, "board not reachable");
        },
        std::move(respond));
  }
  if (p.size() == 2 && post && (p[1] == "jobs" || p[1] == "inventory" || p[1] == "auth")) {
    JobOptions o = defaults_;
    if (p[1] != "jobs") body["job"] = p[1];
    std::string err;
    if (!job_options_from_json(body, &o, &err)) return respond(error_response(400, err));
    return host(
        o, [](const JobReport &rep) { return json_response(200, job_report_json(rep)); },
        std::move(respond));
  }
  respond(
      error_response(get || post ? 404 : 405, "no such request: " + req.method + " " + req.path));
}

void Api::slot_request(uint32_t id, const std::string &action, const nlohmann::json &body,
                       HttpServer::Respond respond) {
  Channel *ch = server_.find(id);
  if (!ch) return respond(error_response(404, "no such slot: " + std::to_string(id)));
  if (action == "apdu") return start_apdu(*ch, body, std::move(respond));
  JobOptions o = defaults_;
  o.board = static_cast<int>(ch->board());
  o.slot_filter = {ch->slot()};
  o.wait_ms = 0;
  auto first = [](const JobReport &rep) {
    return rep.actions.empty() ? ActionResult{} : rep.actions.front();
  };
  if (action == "reset") {
    o.job = "reset";
    return host(
        o,
        [first](const JobReport &rep) {
          if (rep.actions.empty()) return error_response(409, "channel lost");
          ActionResult a = first(rep);
          if (!a.ok) return error_response(504, a.detail.empty() ? "no answer-to-reset" : a.detail);
          std::string atr = a.detail;
          for (char &c : atr) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
          return json_response(200, {{"atr", atr}, {"ms", a.avg_us / 1000.0}});
        },
        std::move(respond));
  }
  if (action == "power") {
    if (!body.contains("on") || !body["on"].is_boolean())
      return respond(error_response(400, "power needs {\"on\": true|false}"));
    o.job = "power";
    o.power_off = !body["on"].get<bool>();
    return host(
        o,
        [first](const JobReport &rep) {
          if (rep.actions.empty()) return error_response(409, "channel lost");
          ActionResult a = first(rep);
          if (a.outcome == Outcome::NotReachable) return error_response(502, "slot not reachable");
          bool confirmed = a.outcome == Outcome::Done;
          return json_response(200, {{"confirmed", confirmed}, {"detail", a.detail}});
        },
        std::move(respond));
  }
  if (action == "netcheck" || action == "query") {
    o.job = action;
    return host(
        o,
        [first](const JobReport &rep) {
          if (rep.actions.empty()) return error_response(409, "channel lost");
          ActionResult a = first(rep);
          if (!a.ok) return error_response(504, "no answer");
          return json_response(200, {{"rtt_ms", a.avg_us / 1000.0}});
        },
        std::move(respond));
  }
  respond(error_response(404, "no such slot request: " + action));
}

void Api::host(JobOptions opt, std::function<HttpResponse(const JobReport &)> answer,
               HttpServer::Respond respond) {
  auto h = std::make_unique<Hosted>();
  opt.on_running_server = true;
  h->job = std::make_unique<Job>(server_, opt);
  h->answer = std::move(answer);
  h->respond = std::move(respond);
  h->job->begin(mono_ms());
  jobs_.push_back(std::move(h));
  arm();
}

void Api::start_apdu(Channel &ch, const nlohmann::json &body, HttpServer::Respond respond) {
  if (!body.contains("apdu") || !body["apdu"].is_string())
    return respond(error_response(400, "apdu needs {\"apdu\": \"A0A40000023F00\"}"));
  std::string err;
  auto apdu = parse_apdu(body["apdu"].get<std::string>(), &err);
  if (!apdu) return respond(error_response(400, err));
  bool get_response = body.value("auto_get_response", false);
  if (ch.lost) return respond(error_response(409, "channel lost"));
  if (ch.power == Power::Off) return respond(error_response(409, "slot powered off"));
  if (ch.atr.empty())
    return respond(error_response(409, "no card: no answer-to-reset seen (reset the slot)"));
  if (ch.owner) return respond(error_response(409, "slot busy"));
  auto op = std::make_unique<ApduOp>();
  op->id = ch.id;
  op->command = hex_upper(apdu->wire());
  op->respond = std::move(respond);
  ch.owner = op.get();
  ch.card_busy = true;
  ch.atr_used = true;
  // What a command of the user's leaves in the card (a file selected, a
  // code verified, ...) is not followed: the next job resets the card.
  ch.card_known = false;
  Bytes out;
  int64_t timeout = body.value("timeout_ms", defaults_.cmd_timeout_ms);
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
  if (!r.ok) return op.respond(error_response(504, "card did not answer: " + r.error));
  Bytes resp = r.data;
  resp.push_back(static_cast<uint8_t>(r.sw >> 8));
  resp.push_back(static_cast<uint8_t>(r.sw));
  std::string hex = hex_upper(resp);
  if (ch) event("apdu", *ch, {{"apdu", op.command}, {"response", hex}});
  op.respond(json_response(200, {{"response", hex}, {"sw", hex.substr(hex.size() - 4)}}));
}

void Api::event(const char *name, const Channel &ch, nlohmann::json data) {
  data["id"] = ch.id;
  data["board"] = ch.board();
  data["index"] = ch.slot();
  http_.broadcast(name, data.dump());
}

void Api::on_channel(Channel &ch) {
  event("channel", ch, {{"state", "seen"}, {"slot", channel_json(ch, mono_ms())}});
}
void Api::on_lost(Channel &ch) { event("channel", ch, {{"state", "lost"}}); }
void Api::on_atr(Channel &ch) { event("atr", ch, {{"atr", hex_upper(ch.atr)}}); }

void Api::on_sim_data(Channel &ch, const Bytes &b) {
  event("data", ch, {{"dir", "up"}, {"bytes", hex_upper(b)}});
  for (auto &op : apdus_) {
    if (op->id != ch.id || op->done) continue;
    int64_t now = mono_ms();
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
  const char *name = type == MSG_SIM_ON    ? "sim_on"
                     : type == MSG_SIM_OFF ? "sim_off"
                     : type == MSG_DEV_ON  ? "dev_on"
                                           : "state_reply";
  event(name, ch);
}

int serve_main(const JobOptions &opt) {
  install_stop_signals();
  Loop loop;
  Server server(loop, opt.server);
  std::string err;
  if (!server.start(&err)) {
    fprintf(stderr, "tav_server: %s\n", err.c_str());
    return 2;
  }
  std::unique_ptr<Api> api;
  if (!opt.http.empty()) {
    api = std::make_unique<Api>(loop, server, opt);
    if (!api->start(opt.http, &err)) {
      fprintf(stderr, "tav_server: %s\n", err.c_str());
      return 2;
    }
    std::string host = opt.http.substr(0, opt.http.rfind(':'));
    if (opt.server.verbose >= 0) server_log("HTTP API on http://%s:%u/", host.c_str(), api->port());
  }
  int64_t t0 = mono_ms();
  while (!stop_requested() && (opt.serve_ms < 0 || mono_ms() - t0 < opt.serve_ms))
    loop.run_once(200);
  api.reset();
  JobReport rep;
  rep.stats = server.stats();
  rep.wall_ms = mono_ms() - t0;
  print_report(stdout, opt, rep, &server.channels());
  fflush(stdout);
  return 0;
}

}  // namespace tav
