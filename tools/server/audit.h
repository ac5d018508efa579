// The audit trail: who (a token's name) did what to which card and when,
// for every request that changes something. Each entry is one log line and
// stays in a bounded list for GET /api/audit; a registry, where there is
// one, keeps them for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace tav {

struct AuditEntry {
  uint64_t id = 0;
  int64_t time_ms = 0;  // wall clock, ms since the epoch
  std::string who;      // the token's name; "local" without tokens
  std::string action;   // "POST /api/slots/1002/reset", "lease", ...
  std::string card;     // ICCID or "board/slot"; empty for none
  int status = 0;       // the HTTP status answered
  std::string detail;
};

nlohmann::json audit_json(const AuditEntry &e);

class AuditTrail {
 public:
  explicit AuditTrail(size_t keep = 10000) : keep_(keep) {}
  // Logs the entry, keeps it and hands it to the sink (a registry).
  void record(AuditEntry e);
  // The kept entries after `after_id`, oldest first, at most `limit`.
  nlohmann::json list(uint64_t after_id, size_t limit) const;
  void set_sink(std::function<void(const AuditEntry &)> sink) { sink_ = std::move(sink); }
  size_t size() const { return entries_.size(); }

 private:
  size_t keep_;
  uint64_t next_id_ = 1;
  std::deque<AuditEntry> entries_;
  std::function<void(const AuditEntry &)> sink_;
};

}  // namespace tav
