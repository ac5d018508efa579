#include "tools/server/leases.h"

namespace tav {

const char *lease_outcome_name(LeaseOutcome o) {
  switch (o) {
    case LeaseOutcome::Granted:
      return "granted";
    case LeaseOutcome::Renewed:
      return "renewed";
    case LeaseOutcome::Released:
      return "released";
    case LeaseOutcome::Locked:
      return "locked";
    case LeaseOutcome::NotHeld:
      return "not held";
  }
  return "?";
}

void LeaseTable::end_active(const std::string &card, CardLease &c, int64_t now, const char *why) {
  if (why) changes_.push_back({card, why, *c.active});
  c.active.reset();
  if (c.suspended) {
    // The user's lease gets the card back with the time it had left.
    Lease back = *c.suspended;
    back.expires_ms = now + c.suspended_left_ms;
    c.suspended.reset();
    c.suspended_left_ms = 0;
    c.active = back;
    changes_.push_back({card, "resumed", back});
  }
}

void LeaseTable::expire(int64_t now) {
  for (auto it = cards_.begin(); it != cards_.end();) {
    CardLease &c = it->second;
    while (c.active && c.active->expires_ms <= now) end_active(it->first, c, now, "expired");
    if (!c.active && !c.suspended) {
      it = cards_.erase(it);
    } else {
      ++it;
    }
  }
}

LeaseOutcome LeaseTable::take(const std::string &card, const std::string &holder,
                              int64_t duration_ms, bool maintenance, int64_t now,
                              const Lease **in_force) {
  expire(now);
  if (duration_ms > LEASE_MAX_MS) duration_ms = LEASE_MAX_MS;
  CardLease &c = cards_[card];
  Lease fresh{holder, now, now + duration_ms, maintenance};
  LeaseOutcome out = LeaseOutcome::Granted;
  if (!c.active) {
    c.active = fresh;
  } else if (c.active->holder == holder && c.active->maintenance == maintenance) {
    c.active->expires_ms = now + duration_ms;
    out = LeaseOutcome::Renewed;
  } else if (maintenance && !c.active->maintenance) {
    c.suspended = c.active;
    c.suspended_left_ms = c.active->expires_ms - now;
    c.active = fresh;
  } else {
    out = LeaseOutcome::Locked;
  }
  if (in_force) *in_force = &*c.active;
  return out;
}

LeaseOutcome LeaseTable::release(const std::string &card, const std::string &holder, bool force,
                                 int64_t now) {
  expire(now);
  auto it = cards_.find(card);
  if (it == cards_.end()) return LeaseOutcome::NotHeld;
  CardLease &c = it->second;
  LeaseOutcome out = LeaseOutcome::NotHeld;
  if (c.suspended && c.suspended->holder == holder) {
    c.suspended.reset();
    c.suspended_left_ms = 0;
    out = LeaseOutcome::Released;
  }
  if (c.active && (force || c.active->holder == holder)) {
    end_active(card, c, now, nullptr);
    out = LeaseOutcome::Released;
  } else if (out == LeaseOutcome::NotHeld && c.active) {
    out = LeaseOutcome::Locked;
  }
  if (!c.active && !c.suspended) cards_.erase(it);
  return out;
}

const Lease *LeaseTable::in_force(const std::string &card, int64_t now) {
  expire(now);
  auto it = cards_.find(card);
  if (it == cards_.end() || !it->second.active) return nullptr;
  return &*it->second.active;
}

const Lease *LeaseTable::peek(const std::string &card, int64_t now) const {
  auto it = cards_.find(card);
  if (it == cards_.end() || !it->second.active || it->second.active->expires_ms <= now)
    return nullptr;
  return &*it->second.active;
}

bool LeaseTable::may_use(const std::string &card, const std::string &holder, int64_t now,
                         const Lease **by) {
  const Lease *l = in_force(card, now);
  if (by) *by = l;
  return !l || l->holder == holder;
}

std::vector<LeaseChange> LeaseTable::take_changes() {
  std::vector<LeaseChange> out;
  out.swap(changes_);
  return out;
}

int64_t LeaseTable::next_expiry() const {
  int64_t next = -1;
  for (const auto &[card, c] : cards_) {
    if (c.active && (next < 0 || c.active->expires_ms < next)) next = c.active->expires_ms;
  }
  return next;
}

}  // namespace tav
