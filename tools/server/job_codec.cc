#include "tools/server/job_codec.h"

#include <set>
#include <vector>

namespace tav {

NLOHMANN_JSON_SERIALIZE_ENUM(Outcome, {{Outcome::Pending, "pending"},
                                       {Outcome::Done, "done"},
                                       {Outcome::NotReachable, "not_reachable"},
                                       {Outcome::NotConfirmed, "not_confirmed"},
                                       {Outcome::NoAnswer, "no_answer"},
                                       {Outcome::Interrupted, "interrupted"}})
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(CardResult, id, ok, error, atr, pps_sent, pps_echo,
                                                iccid, imsi, spn, rand, sres, kc, total_ms, tries,
                                                kept, cmd_ms, cmd_ins)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ActionResult, id, ok, outcome, detail, min_us,
                                                avg_us, max_us, answered, sent)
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
  if (!o.iccid.empty()) j["iccid"] = o.iccid;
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
          {"error", r.error},
          {"skipped", r.skipped}};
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
    r->skipped = j.value("skipped", std::vector<uint32_t>{});
  } catch (const nlohmann::json::exception &e) {
    *error = std::string("the server's report: ") + e.what();
    return false;
  }
  return true;
}

}  // namespace tav
