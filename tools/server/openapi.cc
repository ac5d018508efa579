#include "tools/server/openapi.h"

#include <cctype>
#include <cstring>

#include "tools/server/job_schema.h"

namespace tav {

namespace {

struct RouteDoc {
  const char *method, *path, *summary;
  const char *body;    // the request body's schema in components, or null
  const char *answer;  // the answer's schema in components, or null (any JSON or text)
};

// What each route does. A route without a line here is described by its
// path alone, and the test against the route table fails.
const RouteDoc DOCS[] = {
    {"GET", "/", "the live page (HTML)", nullptr, nullptr},
    {"GET", "/index.html", "the live page (HTML)", nullptr, nullptr},
    {"GET", "/api/openapi.json", "this description", nullptr, nullptr},
    {"GET", "/api/slots", "every slot with its state", nullptr, "Slots"},
    {"GET", "/api/slots/{id}", "one slot with its state", nullptr, "Slot"},
    {"GET", "/api/boards", "the boards with their channel ids", nullptr, nullptr},
    {"GET", "/api/stats", "the server's counters and uptime", nullptr, nullptr},
    {"GET", "/api/events",
     "server-sent events: state, channel, atr, sim_on, sim_off, dev_on, "
     "state_reply, data, apdu",
     nullptr, nullptr},
    {"GET", "/metrics", "Prometheus metrics (text)", nullptr, nullptr},
    {"GET", "/healthz", "whether the server runs", nullptr, nullptr},
    {"POST", "/api/slots/{id}/clear-quarantine", "lets a quarantined card be used again", nullptr,
     nullptr},
    {"POST", "/api/slots/{id}/apdu", "one command to the card; its response and status word",
     "Apdu", nullptr},
    {"POST", "/api/slots/{id}/reset", "resets the slot; its answer-to-reset (504: no card)",
     nullptr, nullptr},
    {"POST", "/api/slots/{id}/power", "switches the slot (409 with ignored: the daemon does not)",
     "Power", "PowerAnswer"},
    {"POST", "/api/slots/{id}/netcheck", "a network check; its round trip", nullptr, nullptr},
    {"POST", "/api/slots/{id}/query", "a state query; its round trip", nullptr, nullptr},
    {"POST", "/api/boards/{id}/reboot", "asks the board to reboot", nullptr, nullptr},
    {"GET", "/api/cards", "the cards of the registry", nullptr, nullptr},
    {"GET", "/api/cards/{card}", "one card of the registry (by ICCID)", nullptr, nullptr},
    {"POST", "/api/cards/{card}/apdu", "one command to the card, wherever it is", "Apdu", nullptr},
    {"POST", "/api/cards/{card}/reset", "resets the card's slot", nullptr, nullptr},
    {"POST", "/api/cards/{card}/power", "switches the card's slot", "Power", "PowerAnswer"},
    {"POST", "/api/cards/{card}/netcheck", "a network check of the card's slot", nullptr, nullptr},
    {"POST", "/api/cards/{card}/query", "a state query of the card's slot", nullptr, nullptr},
    {"POST", "/api/cards/{card}/lease", "leases a card", nullptr, nullptr},
    {"POST", "/api/cards/{card}/release", "gives a leased card back", nullptr, nullptr},
    {"GET", "/api/leases", "the leases held", nullptr, nullptr},
    {"GET", "/api/audit", "the audit trail", nullptr, nullptr},
    {"GET", "/api/whoami", "the caller's token and role", nullptr, nullptr},
    {"GET", "/api/tokens", "the tokens known", nullptr, nullptr},
    {"POST", "/api/jobs", "runs a job; its report (4xx/5xx with the same report when it failed)",
     "Job", "JobReport"},
    {"POST", "/api/inventory", "runs the inventory job (job may be left out)", "Job", "JobReport"},
    {"POST", "/api/auth", "runs the auth job (job may be left out)", "Job", "JobReport"},
};

nlohmann::json ref(const char *name) {
  return {{"$ref", std::string("#/components/schemas/") + name}};
}

nlohmann::json components() {
  nlohmann::json nullable_text = {{"type", {"string", "null"}}};
  nlohmann::json slot = {
      {"type", "object"},
      {"properties",
       {{"id", {{"type", "integer"}}},
        {"board", {{"type", "integer"}}},
        {"index", {{"type", "integer"}}},
        {"state",
         {{"type", "string"}, {"enum", {"card", "resetting", "no_card", "off", "lost", "silent"}}}},
        {"state_since_ms", {{"type", "integer"}}},
        {"card", {{"type", "boolean"}}},
        {"power", {{"type", {"boolean", "null"}}}},
        {"dev_ch_en", {{"type", {"boolean", "null"}}}},
        {"atr", nullable_text},
        {"transport", {{"type", "string"}, {"enum", {"udp", "tcp"}}}},
        {"address", {{"type", "string"}}},
        {"keepalive_age_ms", {{"type", {"integer", "null"}}}},
        {"busy", {{"type", "boolean"}}},
        {"card_known", {{"type", "boolean"}}}}}};
  nlohmann::json channel = {
      {"type", "object"},
      {"description",
       "one channel's result: id, board, slot, ok, error; a card job's atr, pps_sent, pps_echo, "
       "iccid, imsi, spn, rand, sres, kc, kept, ms, cmd_ms; another job's detail, min_ms, avg_ms, "
       "max_ms; null for what has no value"}};
  nlohmann::json report = {
      {"type", "object"},
      {"description", "the same as the command line's --json"},
      {"required", {"job", "ok", "seen", "wall_ms", "error", "stats", "channels"}},
      {"properties",
       {{"job", {{"type", "string"}}},
        {"ok", {{"type", "boolean"}}},
        {"seen", {{"type", "integer"}}},
        {"wall_ms", {{"type", "integer"}}},
        {"error", nullable_text},
        {"stats", {{"type", "object"}}},
        {"channels", {{"type", "array"}, {"items", channel}}}}}};
  return {{"schemas",
           {{"Job", job_schema_json()},
            {"JobReport", report},
            {"Slot", slot},
            {"Slots",
             {{"type", "object"},
              {"properties", {{"slots", {{"type", "array"}, {"items", ref("Slot")}}}}}}},
            {"Apdu",
             {{"type", "object"},
              {"required", {"apdu"}},
              {"properties",
               {{"apdu", {{"type", "string"}, {"description", "CLA INS P1 P2 [P3 [data]] in hex"}}},
                {"auto_get_response", {{"type", "boolean"}}},
                {"timeout_ms", {{"type", "integer"}}}}}}},
            {"Power",
             {{"type", "object"},
              {"required", {"on"}},
              {"properties", {{"on", {{"type", "boolean"}}}}}}},
            {"PowerAnswer",
             {{"type", "object"},
              {"properties",
               {{"confirmed", {{"type", "boolean"}}},
                {"ignored", {{"type", "boolean"}}},
                {"detail", {{"type", "string"}}}}}}},
            {"Error",
             {{"type", "object"},
              {"required", {"error"}},
              {"properties", {{"error", {{"type", "string"}}}}}}}}}};
}

nlohmann::json operation(const std::string &method, const std::string &path) {
  const RouteDoc *doc = nullptr;
  for (const RouteDoc &d : DOCS)
    if (method == d.method && path == d.path) doc = &d;
  nlohmann::json op = {{"summary", doc ? doc->summary : path}};
  nlohmann::json params = nlohmann::json::array();
  for (size_t at = path.find('{'); at != std::string::npos; at = path.find('{', at + 1)) {
    std::string name = path.substr(at + 1, path.find('}', at) - at - 1);
    params.push_back(
        {{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
  }
  if (!params.empty()) op["parameters"] = params;
  if (doc && doc->body)
    op["requestBody"] = {{"required", std::strcmp(doc->body, "Job") == 0 ? false : true},
                         {"content", {{"application/json", {{"schema", ref(doc->body)}}}}}};
  nlohmann::json ok = {{"description", "done"}};
  if (doc && doc->answer) ok["content"] = {{"application/json", {{"schema", ref(doc->answer)}}}};
  op["responses"] = {{"200", ok},
                     {"default",
                      {{"description", "an error: 400 malformed, 403, 404 unknown, 409, 502, 504"},
                       {"content", {{"application/json", {{"schema", ref("Error")}}}}}}}};
  return op;
}

}  // namespace

RouteList openapi_documented() {
  RouteList list;
  for (const RouteDoc &d : DOCS) list.emplace_back(d.method, d.path);
  return list;
}

nlohmann::json openapi_json(const RouteList &routes) {
  nlohmann::json paths = nlohmann::json::object();
  for (const auto &[method, path] : routes) {
    std::string m = method;
    for (char &c : m) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    paths[path][m] = operation(method, path);
  }
  return {{"openapi", "3.1.0"},
          {"info",
           {{"title", "tav_server"},
            {"version", "1"},
            {"description",
             "The reference server's HTTP API: the slots of the boards whose daemons talk to it, "
             "their state, requests to them, and the jobs of the command line."}}},
          {"paths", paths},
          {"components", components()}};
}

}  // namespace tav
