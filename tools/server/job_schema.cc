#include "tools/server/job_schema.h"

#include <cstring>
#include <vector>

#include "tools/server/wire.h"
#include "tools/slot_list.h"

namespace tav {

using F = FieldType;

const JobField JOB_FIELDS[] = {
    {"job", F::Job, "", 0, 0, "the job: inventory, auth, reset, power, reboot, netcheck or query"},
    {"slot", F::Slots, "", 1, 999,
     "the slots to work on, as --slot takes them: 3, [1, 3] or \"1,3,5-8\"; none: every slot"},
    {"slot_filter", F::Slots, "", 1, 999, "the same as slot (the name earlier clients sent)"},
    {"slots", F::Integer, "", 0, 100000, "channels to wait for, as --slots; 0: whatever appears"},
    {"board", F::Integer, "", -1, 999999, "the board, as --board; -1: every board"},
    {"wait_ms", F::Integer, "", 0, 3600000, "how long to wait for the channels"},
    {"cmd_timeout_ms", F::Integer, "inventory auth netcheck query", 1, 600000,
     "time limit of each command (a probe: at least 1000)"},
    {"atr_timeout_ms", F::Integer, "inventory auth reset", 1, 600000,
     "time limit of an answer-to-reset after a reset"},
    {"pps", F::Pps, "inventory auth", 0, 0,
     "the PPS request after the answer-to-reset: none, default or rate"},
    {"reset_first", F::Boolean, "inventory auth", 0, 0, "reset every card first, as --reset"},
    {"rand", F::Hex16, "inventory auth", 0, 0, "the RUN GSM ALGORITHM challenge, 16 hex bytes"},
    {"power_off", F::Boolean, "power", 0, 0, "true: switch off (the default); false: on"},
    {"confirm", F::Boolean, "power", 0, 0, "a switch the slot does not confirm is a failure"},
    {"count", F::Integer, "netcheck query", 1, 100000, "probes per channel"},
    {"iccid", F::Text, "", 0, 0,
     "the one card by its ICCID, wherever it is (a server with a registry): its slot"},
};
const size_t JOB_FIELD_COUNT = sizeof JOB_FIELDS / sizeof JOB_FIELDS[0];

const char *const JOB_NAMES[] = {"inventory", "auth",     "reset", "power",
                                 "reboot",    "netcheck", "query"};
const size_t JOB_NAME_COUNT = sizeof JOB_NAMES / sizeof JOB_NAMES[0];

namespace {

const JobField *field_named(const std::string &name) {
  for (const JobField &f : JOB_FIELDS)
    if (name == f.name) return &f;
  return nullptr;
}

bool known_job(const std::string &job) {
  for (const char *n : JOB_NAMES)
    if (job == n) return true;
  return false;
}

// Whether the value fits the field; the field's expected form in *want.
bool fits(const JobField &f, const nlohmann::json &v, std::string *want) {
  switch (f.type) {
    case F::Job:
      *want = "one of inventory, auth, reset, power, reboot, netcheck, query";
      return v.is_string() && known_job(v.get<std::string>());
    case F::Integer:
      *want = "a whole number from " + std::to_string(f.min) + " to " + std::to_string(f.max);
      return v.is_number_integer() && v.get<int64_t>() >= f.min && v.get<int64_t>() <= f.max;
    case F::Boolean:
      *want = "true or false";
      return v.is_boolean();
    case F::Text:
      *want = "a string";
      return v.is_string();
    case F::Pps:
      *want = "\"none\", \"default\" or \"rate\"";
      return v.is_string() && (v == "none" || v == "default" || v == "rate");
    case F::Hex16: {
      *want = "16 bytes in hex (32 hex digits)";
      if (!v.is_string()) return false;
      auto b = from_hex(v.get<std::string>());
      return b && b->size() == 16;
    }
    case F::Slots: {
      *want = "a slot number from 1 to 999, a list of them, or a text such as \"1,3,5-8\"";
      std::vector<uint32_t> slots;
      if (v.is_string()) return tools::parse_slot_list(v.get<std::string>(), &slots);
      auto one = [](const nlohmann::json &x) {
        return x.is_number_integer() && x.get<int64_t>() >= 1 && x.get<int64_t>() <= 999;
      };
      if (v.is_array()) {
        for (const auto &x : v)
          if (!one(x)) return false;
        return true;
      }
      return one(v);
    }
  }
  return false;
}

}  // namespace

bool job_takes(const JobField &f, const std::string &job) {
  if (!*f.jobs) return true;
  std::string list = std::string(" ") + f.jobs + " ";
  return list.find(" " + job + " ") != std::string::npos;
}

bool job_check(const nlohmann::json &j, std::string *error) {
  if (!j.is_object()) {
    *error = "the job must be a JSON object";
    return false;
  }
  if (!j.contains("job")) {
    *error = "job: missing (one of inventory, auth, reset, power, reboot, netcheck, query)";
    return false;
  }
  std::string want;
  if (!fits(*field_named("job"), j["job"], &want)) {
    *error = "job: " + want + ", not " + j["job"].dump();
    return false;
  }
  const std::string job = j["job"].get<std::string>();
  std::string refused, takes;
  for (const auto &[name, value] : j.items()) {
    const JobField *f = field_named(name);
    if (!f || !job_takes(*f, job)) refused += (refused.empty() ? "" : ", ") + name;
  }
  if (!refused.empty()) {
    for (const JobField &f : JOB_FIELDS)
      if (job_takes(f, job)) takes += (takes.empty() ? "" : ", ") + std::string(f.name);
    *error = "unknown fields for the " + job + " job: " + refused + " (it takes " + takes + ")";
    return false;
  }
  for (const auto &[name, value] : j.items()) {
    const JobField *f = field_named(name);
    if (!fits(*f, value, &want)) {
      *error = name + ": " + want + ", not " + value.dump();
      return false;
    }
  }
  if (j.contains("slot") && j.contains("slot_filter")) {
    *error = "slot and slot_filter are one field: give one of them";
    return false;
  }
  if (job == "auth" && !j.contains("slot") && !j.contains("slot_filter")) {
    *error = "slot: missing (auth works on the slots given)";
    return false;
  }
  return true;
}

nlohmann::json job_schema_json() {
  nlohmann::json props = nlohmann::json::object();
  for (const JobField &f : JOB_FIELDS) {
    nlohmann::json p;
    switch (f.type) {
      case F::Job:
        p = {{"type", "string"},
             {"enum", std::vector<std::string>(JOB_NAMES, JOB_NAMES + JOB_NAME_COUNT)}};
        break;
      case F::Integer:
        p = {{"type", "integer"}, {"minimum", f.min}, {"maximum", f.max}};
        break;
      case F::Boolean:
        p = {{"type", "boolean"}};
        break;
      case F::Text:
        p = {{"type", "string"}};
        break;
      case F::Pps:
        p = {{"type", "string"}, {"enum", {"none", "default", "rate"}}};
        break;
      case F::Hex16:
        p = {{"type", "string"}, {"pattern", "^[0-9A-Fa-f]{32}$"}};
        break;
      case F::Slots: {
        nlohmann::json n = {{"type", "integer"}, {"minimum", 1}, {"maximum", 999}};
        p = {{"oneOf", {n, {{"type", "array"}, {"items", n}}, {{"type", "string"}}}}};
        break;
      }
    }
    p["description"] =
        std::string(f.what) + (*f.jobs ? std::string(" (jobs: ") + f.jobs + ")" : "");
    props[f.name] = p;
  }
  return {{"type", "object"},
          {"required", {"job"}},
          {"additionalProperties", false},
          {"properties", props},
          {"description",
           "A job; a field the job does not take is refused (400, naming it). auth needs slot."}};
}

}  // namespace tav
