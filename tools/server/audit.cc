#include "tools/server/audit.h"

#include "tools/mono_clock.h"
#include "tools/server/server.h"

namespace tav {

nlohmann::json audit_json(const AuditEntry &e) {
  return {{"id", e.id},     {"time_ms", e.time_ms}, {"who", e.who},      {"action", e.action},
          {"card", e.card}, {"status", e.status},   {"detail", e.detail}};
}

void AuditTrail::record(AuditEntry e) {
  if (e.time_ms == 0) e.time_ms = tools::wall_ms();
  e.id = next_id_++;
  server_log("audit: %s %s%s%s -> %d%s%s", e.who.c_str(), e.action.c_str(),
             e.card.empty() ? "" : " card ", e.card.c_str(), e.status, e.detail.empty() ? "" : ": ",
             e.detail.c_str());
  if (sink_) sink_(e);
  entries_.push_back(std::move(e));
  while (entries_.size() > keep_) entries_.pop_front();
}

nlohmann::json AuditTrail::list(uint64_t after_id, size_t limit) const {
  nlohmann::json out = nlohmann::json::array();
  for (const AuditEntry &e : entries_) {
    if (e.id <= after_id) continue;
    if (out.size() >= limit) break;
    out.push_back(audit_json(e));
  }
  return out;
}

}  // namespace tav
