// The leases and the audit trail in the registry: a restart gives every
// holder back the cards it held.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tools/server/registry.h"

namespace tav {

namespace {

DbParam text_or_null(const std::optional<std::string> &s) {
  return s ? DbParam(*s) : DbParam(nullptr);
}

int64_t number(const std::optional<std::string> &s) { return s ? std::stoll(*s) : 0; }

}  // namespace

void Registry::lease_put(const std::string &card, const CardLease &l) {
  if (!l.active) {
    queue([=, server = server_](RegistryEngine &db, std::string *e) {
      return db.run("DELETE FROM leases WHERE server = $1 AND card = $2", {server, card}, nullptr,
                    e);
    });
    return;
  }
  const Lease a = *l.active;
  std::optional<std::string> s_holder;
  int64_t s_granted = 0, s_left = 0;
  if (l.suspended) {
    s_holder = l.suspended->holder;
    s_granted = l.suspended->granted_ms;
    s_left = l.suspended_left_ms;
  }
  queue([=, server = server_](RegistryEngine &db, std::string *e) {
    return db.run(
        "INSERT INTO leases (server, card, holder, granted, expires, maintenance, "
        "suspended_holder, suspended_granted, suspended_left) VALUES ($1, $2, $3, $4, $5, $6, "
        "$7, $8, $9) ON CONFLICT (server, card) DO UPDATE SET holder = excluded.holder, "
        "granted = excluded.granted, expires = excluded.expires, "
        "maintenance = excluded.maintenance, suspended_holder = excluded.suspended_holder, "
        "suspended_granted = excluded.suspended_granted, "
        "suspended_left = excluded.suspended_left",
        {server, card, a.holder, a.granted_ms, a.expires_ms, int64_t{a.maintenance},
         text_or_null(s_holder), s_holder ? DbParam(s_granted) : DbParam(nullptr),
         s_holder ? DbParam(s_left) : DbParam(nullptr)},
        nullptr, e);
  });
}

void Registry::audit(const AuditEntry &x) {
  queue([=, server = server_](RegistryEngine &db, std::string *e) {
    return db.run(
        "INSERT INTO audit (server, at_ms, who, action, card, status, detail) VALUES ($1, $2, "
        "$3, $4, $5, $6, $7)",
        {server, x.time_ms, x.who, x.action, x.card, int64_t{x.status}, x.detail}, nullptr, e);
  });
}

bool Registry::load_leases(std::map<std::string, CardLease> *out, int64_t ms, std::string *error) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, ok = false;
    std::vector<DbRow> rows;
    std::string error;
  };
  auto w = std::make_shared<Wait>();
  Read r{[w, server = server_](RegistryEngine &db, nlohmann::json *, std::string *e) {
           std::vector<DbRow> rows;
           bool ok = db.run(
               "SELECT card, holder, granted, expires, maintenance, suspended_holder, "
               "suspended_granted, suspended_left FROM leases WHERE server = $1",
               {server}, &rows, e);
           std::lock_guard<std::mutex> lk(w->mu);
           w->ok = ok;
           w->rows = std::move(rows);
           if (!ok) w->error = *e;
           w->done = true;
           w->cv.notify_all();
           return ok;
         },
         [](bool, nlohmann::json, const std::string &) {}};
  {
    std::lock_guard<std::mutex> lk(mu_);
    reads_.push_back(std::move(r));
  }
  cv_.notify_one();
  std::unique_lock<std::mutex> lk(w->mu);
  if (!w->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return w->done; })) {
    *error = "the registry did not give the leases within " + std::to_string(ms) + " ms";
    return false;
  }
  if (!w->ok) {
    *error = "the leases: " + w->error;
    return false;
  }
  for (const DbRow &row : w->rows) {
    if (row.size() < 8 || !row[0] || !row[1]) continue;
    CardLease l;
    l.active = Lease{*row[1], number(row[2]), number(row[3]), number(row[4]) != 0};
    if (row[5]) {
      l.suspended = Lease{*row[5], number(row[6]), 0, false};
      l.suspended_left_ms = number(row[7]);
    }
    (*out)[*row[0]] = std::move(l);
  }
  return true;
}

}  // namespace tav
