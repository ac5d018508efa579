#include "tools/server/job_codec.h"

#include <set>
#include <vector>

#include "tools/server/job_schema.h"
#include "tools/slot_list.h"

namespace tav {

NLOHMANN_JSON_SERIALIZE_ENUM(Outcome, {{Outcome::Pending, "pending"},
                                       {Outcome::Done, "done"},
                                       {Outcome::NotReachable, "not_reachable"},
                                       {Outcome::NotConfirmed, "not_confirmed"},
                                       {Outcome::Ignored, "ignored"},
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
  nlohmann::json all = {{"job", o.job},
                        {"slots", o.slots},
                        {"wait_ms", o.wait_ms},
                        {"slot", o.slot_filter},
                        {"board", o.board},
                        {"pps", pps},
                        {"reset_first", o.reset_first},
                        {"cmd_timeout_ms", o.cmd_timeout_ms},
                        {"atr_timeout_ms", o.atr_timeout_ms},
                        {"power_off", o.power_off},
                        {"confirm", o.confirm},
                        {"count", o.count}};
  if (o.rand) all["rand"] = to_hex(*o.rand);
  if (!o.iccid.empty()) all["iccid"] = o.iccid;
  if (o.slot_filter.empty()) all.erase("slot");
  // Only what the job takes: a server refuses any other field.
  nlohmann::json j = nlohmann::json::object();
  for (size_t i = 0; i < JOB_FIELD_COUNT; ++i)
    if (all.contains(JOB_FIELDS[i].name) && job_takes(JOB_FIELDS[i], o.job))
      j[JOB_FIELDS[i].name] = all[JOB_FIELDS[i].name];
  return j;
}

namespace {

// The slots of a job's slot field, checked by job_check already.
std::set<uint32_t> slots_of(const nlohmann::json &v) {
  std::vector<uint32_t> list;
  if (v.is_string())
    tools::parse_slot_list(v.get<std::string>(), &list);
  else if (v.is_array())
    for (const auto &x : v) list.push_back(x.get<uint32_t>());
  else
    list.push_back(v.get<uint32_t>());
  return {list.begin(), list.end()};
}

}  // namespace

bool job_options_from_json(const nlohmann::json &j, JobOptions *o, std::string *error) {
  if (!job_check(j, error)) return false;
  o->job = j["job"].get<std::string>();
  o->slots = j.value("slots", o->slots);
  o->wait_ms = j.value("wait_ms", o->wait_ms);
  if (j.contains("slot")) o->slot_filter = slots_of(j["slot"]);
  if (j.contains("slot_filter")) o->slot_filter = slots_of(j["slot_filter"]);
  o->board = j.value("board", o->board);
  o->reset_first = j.value("reset_first", o->reset_first);
  o->cmd_timeout_ms = j.value("cmd_timeout_ms", o->cmd_timeout_ms);
  o->atr_timeout_ms = j.value("atr_timeout_ms", o->atr_timeout_ms);
  o->power_off = j.value("power_off", o->power_off);
  o->confirm = j.value("confirm", o->confirm);
  o->count = j.value("count", o->count);
  const std::string pps = j.value("pps", std::string("rate"));
  o->pps = pps == "none" ? PpsMode::None : pps == "default" ? PpsMode::Default : PpsMode::Rate;
  if (j.contains("rand")) o->rand = from_hex(j["rand"].get<std::string>());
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
