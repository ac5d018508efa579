// Who holds which card for now: a lease gives one token's holder the card
// for a while; while it lasts nobody else runs commands on it. An admin's
// maintenance lease takes the card from a user's lease, which gets the card
// back, with the time it had left, when the maintenance ends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tav {

struct Lease {
  std::string holder;  // the token's name
  int64_t granted_ms = 0;
  int64_t expires_ms = 0;
  bool maintenance = false;
};

struct CardLease {
  std::optional<Lease> active;
  std::optional<Lease> suspended;  // a user's lease that a maintenance lease took over
  int64_t suspended_left_ms = 0;   // the time it had left then
};

enum class LeaseOutcome {
  Granted,   // the card is the holder's until the lease expires
  Renewed,   // the holder's lease runs on from now
  Released,  // nobody's lease (or the suspended one) holds the card any more
  Locked,    // another holder's lease is in force
  NotHeld,   // the holder had no lease on the card
};

const char *lease_outcome_name(LeaseOutcome o);

// What changed without a request: a lease that expired, one that resumed.
struct LeaseChange {
  std::string card;
  std::string what;  // "expired", "resumed"
  Lease lease;
};

constexpr int64_t LEASE_MAX_MS = 7 * 24 * 3600 * 1000LL;

class LeaseTable {
 public:
  // Takes or renews the card's lease. A maintenance lease (the caller lets
  // only admins ask for one) suspends a user's lease in force; it is locked
  // out only by another maintenance lease. *in_force: the lease that holds
  // the card after the call.
  LeaseOutcome take(const std::string &card, const std::string &holder, int64_t duration_ms,
                    bool maintenance, int64_t now, const Lease **in_force);
  // Ends the holder's lease (its suspended one too); `force` ends whatever
  // lease is in force, whoever holds it (an admin breaking it).
  LeaseOutcome release(const std::string &card, const std::string &holder, bool force, int64_t now);
  // The lease that holds the card now; null when anyone may use it.
  const Lease *in_force(const std::string &card, int64_t now);
  // The same, changing nothing: a lease past its time is not given.
  const Lease *peek(const std::string &card, int64_t now) const;
  // Whether the holder may run commands on the card now; otherwise *by is
  // the lease that keeps it out.
  bool may_use(const std::string &card, const std::string &holder, int64_t now, const Lease **by);
  // Ends leases past their time and resumes suspended ones.
  void expire(int64_t now);
  // The changes since the last call, oldest first.
  std::vector<LeaseChange> take_changes();
  const std::map<std::string, CardLease> &cards() const { return cards_; }
  // A card's leases as a store kept them (a restart).
  void restore(const std::string &card, CardLease lease) { cards_[card] = std::move(lease); }
  // The earliest expiry of a lease in force; -1 for none.
  int64_t next_expiry() const;

 private:
  void end_active(const std::string &card, CardLease &c, int64_t now, const char *why);

  std::map<std::string, CardLease> cards_;
  std::vector<LeaseChange> changes_;
};

}  // namespace tav
