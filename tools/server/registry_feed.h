// What the running server tells its registry: boards and slots as their
// channels speak, each card's identity as the background read finds it
// (a card in a new slot is the same card; another card under a slot is a
// swap), the cards' counters and the last result of each job per card.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "tools/server/identity.h"
#include "tools/server/jobs.h"
#include "tools/server/registry.h"

namespace tav {

// How often boards are marked as seen and counters go to the registry.
constexpr int64_t REGISTRY_FEED_MS = 5000;
// A slot's state changes go to the registry at most this often.
constexpr int64_t REGISTRY_SLOT_FLUSH_MS = 1000;
// How long a server that stops waits for its writes to commit.
constexpr int64_t REGISTRY_EXIT_MS = 10000;

// The registry serve keeps: --db as given (a file or a postgresql:// URL),
// or the state folder's file; null with the error (start-up fails).
std::unique_ptr<Registry> open_serve_registry(const std::string &db, const std::string &api,
                                              std::string *error);

// The name the registry stores for a slot's state.
std::string registry_slot_state(const Channel &ch);

class RegistryFeed : public ServerListener {
 public:
  // A card under a slot changed: previous is the ICCID read there before.
  using Swapped = std::function<void(Channel &ch, const std::string &previous)>;

  // Listens to the server from now on (after the listeners added before).
  RegistryFeed(Loop &loop, Server &server, std::unique_ptr<Registry> registry);
  // Waits up to REGISTRY_EXIT_MS for the queued writes to commit.
  ~RegistryFeed() override;
  RegistryFeed(const RegistryFeed &) = delete;
  RegistryFeed &operator=(const RegistryFeed &) = delete;

  void on_swapped(Swapped s) { swapped_ = std::move(s); }
  CardIdentity &identity() { return identity_; }
  Registry &registry() { return *registry_; }
  // A job's outcome per card (never its SRES or Kc: matched or not).
  void job_done(const std::string &job, const JobReport &rep, int64_t started_ms);

  void on_channel(Channel &ch) override;
  void on_lost(Channel &ch) override;
  void on_state(Channel &ch, SlotState was) override;

 private:
  struct Seen {
    std::string state;
    uint64_t resets = 0, bad_digests = 0;
  };
  void identified(Channel &ch, const std::string &previous);
  void slot(Channel &ch);
  void tick();
  void flush();

  Loop &loop_;
  Server &server_;
  std::unique_ptr<Registry> registry_;
  CardIdentity identity_;
  Swapped swapped_;
  std::map<uint32_t, Seen> seen_;
  std::set<uint32_t> changed_;  // slots whose state changed since the last flush
  Loop::TimerId timer_ = 0, flush_timer_ = 0;
};

}  // namespace tav
