#include "tools/server/registry_api.h"

namespace tav {

void registry_cards_request(Registry &reg, const std::string &iccid, RegistryRespond respond) {
  auto done = [iccid, respond](bool ok, nlohmann::json answer, const std::string &error) {
    if (!ok) return respond(503, {{"error", "the registry cannot be read: " + error}});
    if (iccid.empty()) return respond(200, {{"cards", std::move(answer)}});
    if (answer.is_null()) return respond(404, {{"error", "no such card: " + iccid}});
    respond(200, std::move(answer));
  };
  if (iccid.empty())
    reg.read_cards(std::move(done));
  else
    reg.read_card(iccid, std::move(done));
}

bool registry_card_channel(const Registry &reg, Server &server, const std::string &iccid,
                           uint32_t *channel, int *status, nlohmann::json *error) {
  const CardPlace *c = reg.card(iccid);
  if (!c) {
    *status = 404;
    *error = {{"error", "no such card: " + iccid}};
    return false;
  }
  if (c->channel < 0) {
    *status = 409;
    *error = {{"error", "card " + iccid + " is in no slot now"}};
    return false;
  }
  if (c->server != reg.server() || !server.find(static_cast<uint32_t>(c->channel))) {
    *status = 409;
    *error = {{"error", "card " + iccid + " is served by " + c->server},
              {"server", c->server},
              {"channel", c->channel}};
    return false;
  }
  *channel = static_cast<uint32_t>(c->channel);
  return true;
}

void registry_card_elsewhere(Registry &reg, const std::string &iccid, RegistryRespond respond) {
  reg.read_card(iccid, [iccid, respond](bool ok, nlohmann::json c, const std::string &error) {
    if (!ok) return respond(503, {{"error", "the registry cannot be read: " + error}});
    if (c.is_null()) return respond(404, {{"error", "no such card: " + iccid}});
    if (!c["at"].is_object())
      return respond(409, {{"error", "card " + iccid + " is in no slot now"}});
    respond(409, {{"error", "card " + iccid + " is served by " + c["server"].get<std::string>()},
                  {"server", c["server"]},
                  {"server_api", c["server_api"]},
                  {"channel", c["at"]["channel"]}});
  });
}

nlohmann::json registry_stats_json(const Registry &reg) {
  RegistryStats s = reg.stats();
  return {{"engine", s.engine},
          {"writable", s.writable},
          {"error", s.error.empty() ? nlohmann::json() : nlohmann::json(s.error)},
          {"backlog", s.backlog},
          {"backlog_max", REGISTRY_BACKLOG_MAX},
          {"committed", s.committed},
          {"dropped", s.dropped},
          {"failed", s.failed},
          {"transactions", s.transactions},
          {"writer_pid", s.writer_pid},
          {"writer_restarts", s.writer_restarts},
          {"event_to_commit_us",
           {{"last", s.last_event_to_commit_us},
            {"avg", s.avg_event_to_commit_us},
            {"max", s.max_event_to_commit_us}}}};
}

bool looks_like_iccid(const std::string &s) {
  if (s.size() < 18 || s.size() > 20) return false;
  for (char c : s)
    if (!(c >= '0' && c <= '9') && c != 'F' && c != 'f') return false;
  return true;
}

}  // namespace tav
