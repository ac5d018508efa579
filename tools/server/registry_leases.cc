// The leases and the audit trail in the registry: a restart gives every
// holder back the cards it held.
#include "tools/server/registry.h"
#include "tools/server/registry_writer.h"

namespace tav {

namespace {

int64_t number(const std::optional<std::string> &s) { return s ? std::stoll(*s) : 0; }

}  // namespace

void Registry::lease_put(const std::string &card, const CardLease &l) {
  if (!l.active) return queue(RegistryWrite::LeaseGone, {server_, card});
  const Lease &a = *l.active;
  const bool s = l.suspended.has_value();
  queue(RegistryWrite::LeasePut,
        {server_, card, a.holder, a.granted_ms, a.expires_ms, int64_t{a.maintenance},
         s ? DbParam(l.suspended->holder) : DbParam(nullptr),
         s ? DbParam(l.suspended->granted_ms) : DbParam(nullptr),
         s ? DbParam(l.suspended_left_ms) : DbParam(nullptr)});
}

void Registry::audit(const AuditEntry &x) {
  queue(RegistryWrite::Audit,
        {server_, x.time_ms, x.who, x.action, x.card, int64_t{x.status}, x.detail});
}

bool Registry::load_leases(std::map<std::string, CardLease> *out, int64_t ms, std::string *error) {
  bool done = false, ok = false;
  nlohmann::json rows;
  std::string why;
  read(RegistryRead::Leases, {server_}, [&](bool k, nlohmann::json j, const std::string &e) {
    done = true;
    ok = k;
    rows = std::move(j);
    why = e;
  });
  if (!pump_until(
          [&] {
            give_answers();
            return done;
          },
          ms)) {
    *error = "the registry did not give the leases within " + std::to_string(ms) + " ms";
    return false;
  }
  if (!ok) {
    *error = "the leases: " + why;
    return false;
  }
  auto text = [](const nlohmann::json &v) {
    return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
  };
  for (const nlohmann::json &r : rows) {
    if (!r.is_array() || r.size() < 8 || !r[0].is_string() || !r[1].is_string()) continue;
    CardLease l;
    l.active = Lease{r[1], number(text(r[2])), number(text(r[3])), number(text(r[4])) != 0};
    if (r[5].is_string()) {
      l.suspended = Lease{r[5], number(text(r[6])), 0, false};
      l.suspended_left_ms = number(text(r[7]));
    }
    (*out)[r[0].get<std::string>()] = std::move(l);
  }
  return true;
}

}  // namespace tav
