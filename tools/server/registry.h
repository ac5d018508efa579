// The card registry: what the server knows of boards, slots and cards
// (ICCID as the key) kept in a database that outlives it, SQLite in a file
// or PostgreSQL shared by several servers.
//
// Writes never hold the server's loop, and the server stays one thread:
// the database is written by a writer process of its own, forked when the
// registry opens (and again should it die), which alone holds a database
// connection. A commit costs an fsync (SQLite) or round trips that a
// network fault can stretch to seconds (PostgreSQL); done on the loop, that
// would stall the relay of every card. A thread would keep it off the loop
// too, but the mere presence of a second thread costs the relay some 6 %
// of its CPU for good (malloc's arena locks, the C++ library's
// multi-threaded paths): a process costs the loop nothing while idle.
//
// The loop sends each write as its kind and values over a socket pair,
// once per turn, buffering what the socket will not take yet; the writer
// commits everything that came while it was busy in one transaction and
// acknowledges it. A write is acknowledged when its transaction has
// committed. Reads go the same way and are answered in order, after the
// writes sent before them. While the database cannot be written (gone,
// disk full) the writes wait, up to REGISTRY_BACKLOG_MAX, and are committed
// when it is back. A writer that dies is replaced, and the new one is sent
// everything not acknowledged; a server that dies leaves its writer to
// commit what it was sent and end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/fd.h"
#include "tools/loop.h"
#include "tools/server/audit.h"
#include "tools/server/leases.h"

namespace tav {

// Writes kept in memory while the database cannot take them; newer ones are
// dropped (and counted) beyond this.
constexpr size_t REGISTRY_BACKLOG_MAX = 100000;
// Writes committed in one transaction at most.
constexpr size_t REGISTRY_BATCH_MAX = 4096;

// A value bound to a statement's $1, $2, ...
using DbParam = std::variant<std::nullptr_t, int64_t, std::string>;
using DbRow = std::vector<std::optional<std::string>>;

// Why a statement failed: the database could not take it now (disk full,
// a lock, a deadlock between servers: try again), the connection is gone
// (reconnect, then try again), or the statement itself is wrong.
enum class DbFault { None, Transient, Broken, Statement };

// One database connection; used by one process, one thread at a time.
class RegistryEngine {
 public:
  virtual ~RegistryEngine() = default;
  virtual const char *name() const = 0;
  // Statements without parameters, separated by semicolons.
  virtual bool script(const std::string &sql, std::string *error) = 0;
  // One statement with $1, $2, ... bound to params; its rows into rows (may
  // be null), every column as text.
  virtual bool run(const std::string &sql, const std::vector<DbParam> &params,
                   std::vector<DbRow> *rows, std::string *error) = 0;
  // A transaction that keeps every other writer out until it ends.
  virtual bool begin_exclusive(std::string *error) = 0;
  // What the last failure was.
  virtual DbFault fault() const = 0;
  virtual bool reconnect(std::string *error) = 0;
};

// The engines. The error names the database and says why.
std::unique_ptr<RegistryEngine> open_sqlite_engine(const std::string &path, std::string *error);
std::unique_ptr<RegistryEngine> open_postgres_engine(const std::string &url, std::string *error);
// A postgresql:// URL (or postgres://) selects PostgreSQL, anything else is
// a SQLite file.
bool is_postgres_url(const std::string &db);
// The URL or path with any password replaced by ***, for messages.
std::string redact_db(const std::string &db);

// The schema versions this server knows (the numbered files it carries).
size_t registry_schema_version();
// Brings the database to that version in one exclusive transaction; false
// when it is newer than this server knows, naming both versions.
bool migrate_registry(RegistryEngine &db, std::string *error);

// The server's state folder's database: $STATE_DIRECTORY (a service unit's
// StateDirectory=), else $XDG_STATE_HOME/tav_server, else
// ~/.local/state/tav_server; the folder is made when missing.
std::string default_registry_path(std::string *error);

// Milliseconds since the epoch: the registry's times.
int64_t epoch_ms();

struct CardCounts {
  int64_t resets = 0, timeouts = 0, bad_digests = 0, sw_errors = 0;
};

// A card as this server last knew it.
struct CardPlace {
  std::string imsi, atr;
  int64_t channel = -1;  // -1: in no slot
  std::string server;    // the name of the server whose board holds it
};

struct RegistryStats {
  std::string engine;
  bool writable = true;  // the last commit succeeded
  std::string error;     // why not
  uint64_t backlog = 0;  // queued and not yet committed
  uint64_t committed = 0, dropped = 0, failed = 0, transactions = 0;
  int64_t last_event_to_commit_us = 0, max_event_to_commit_us = 0;
  double avg_event_to_commit_us = 0;
  int64_t writer_pid = -1;  // the writer process now (-1: none)
  uint64_t writer_restarts = 0;
};

enum class RegistryWrite : uint8_t;
enum class RegistryRead : uint8_t;

class Registry {
 public:
  using ReadDone = std::function<void(bool ok, nlohmann::json answer, const std::string &error)>;

  // Opens db (a file path or a postgresql:// URL), migrates it and loads
  // where every card is; null with a message naming it on failure. server
  // is this server's name in the rows it writes, api its HTTP API's URL.
  static std::unique_ptr<Registry> open(const std::string &db, const std::string &server,
                                        const std::string &api, std::string *error);
  ~Registry();
  Registry(const Registry &) = delete;
  Registry &operator=(const Registry &) = delete;

  const std::string &server() const { return server_; }

  // Writes, queued; none blocks.
  void board_seen(uint32_t board, const std::string &address, int64_t now_ms);
  void slot_state(uint32_t channel, const std::string &state, int64_t now_ms);
  // The card answered in the slot with this ICCID: one history wherever it
  // goes. A different card in the slot before takes the slot's leave.
  void card_seen(uint32_t channel, const std::string &iccid, const std::string &imsi,
                 const std::string &atr, int64_t now_ms);
  // The slot is empty, or holds a card not yet read.
  void slot_emptied(uint32_t channel, int64_t now_ms);
  void job_result(const std::string &iccid, const std::string &job, const std::string &outcome,
                  const std::string &detail, int64_t started_ms, int64_t finished_ms);
  void count(const std::string &iccid, const CardCounts &delta);

  // What this server knows now: loaded when opened, kept by the writes.
  const CardPlace *card(const std::string &iccid) const;
  // The ICCID last read in the slot ("" when none).
  std::string slot_card(uint32_t channel) const;
  const std::map<uint32_t, std::string> &slot_cards() const { return slot_cards_; }
  size_t card_count() const { return cards_.size(); }

  // Reads by the writer, after the writes queued before them; done is
  // called from deliver() (or the loop, once attached).
  void read_card(const std::string &iccid, ReadDone done);
  void read_cards(ReadDone done);
  // The loop serves the writer's socket from now on, and sends what was
  // queued once per turn; until then (and after detach) each write goes at
  // once and deliver() takes what the writer said.
  void attach(tools::Loop &loop);
  void detach();
  // The writer's socket (it changes when a writer is replaced); readable
  // when the writer said something, then call deliver().
  int wake_fd() const { return sock_.get(); }
  void deliver();

  // A card's leases as they are now (none: the row goes), and one entry of
  // the audit trail (registry_leases.cc).
  void lease_put(const std::string &card, const CardLease &lease);
  void audit(const AuditEntry &e);
  // The leases this server kept. Waits for the answer (start-up only), at
  // most ms; false with a message.
  bool load_leases(std::map<std::string, CardLease> *out, int64_t ms, std::string *error);

  // Whether everything queued has left for the writer.
  bool all_sent() const { return sock_ && out_.empty(); }
  // Waits until everything queued has committed, at most ms; false if not.
  bool drain(int64_t ms);
  RegistryStats stats() const;

 private:
  struct Sent {
    uint64_t seq;
    std::string frame;
    int64_t queued_us;
  };
  struct Waiting {
    std::string frame;
    ReadDone done;
  };
  struct Answer {
    ReadDone done;
    bool ok;
    std::string text;
  };

  Registry(std::string db, std::string engine, std::string server, std::string api);
  bool load(RegistryEngine &db, std::string *error);
  void queue(RegistryWrite kind, std::vector<DbParam> args);
  void read(RegistryRead kind, std::vector<DbParam> args, ReadDone done);
  void send(const std::string &frame);
  bool spawn();
  void writer_gone();
  void respawn();
  void give_answers();
  void reap(bool wait);
  void flush();
  void serve(short revents);
  void receive();
  void take(uint8_t type, const char *body, size_t len);
  void watch();
  // Serves the socket without the loop until done() holds or ms passed.
  bool pump_until(const std::function<bool()> &done, int64_t ms);
  void set_writable(bool ok, const std::string &error);

  std::string db_;
  std::string server_, api_;
  // The loop's own view.
  std::map<std::string, CardPlace> cards_;
  std::map<uint32_t, std::string> slot_cards_;
  tools::Fd sock_;
  pid_t writer_ = -1;
  std::vector<pid_t> ended_;  // writers gone and not yet reaped
  int64_t spawned_ms_ = 0, respawn_at_ms_ = 0;
  tools::Loop *loop_ = nullptr;
  tools::Loop::TimerId flush_timer_ = 0, respawn_timer_ = 0;
  int watched_fd_ = -1;
  short watched_ = 0;
  std::string out_, in_;
  uint64_t seq_ = 0;
  int64_t boot_ = 0;         // this run's among the server's runs, for the writer's records
  std::deque<Sent> writes_;  // not yet acknowledged, oldest first
  std::map<uint64_t, Waiting> reads_;  // not yet answered, by their seq
  bool hold_answers_ = false;          // while drain() runs: given later
  std::vector<Answer> held_;
  bool full_said_ = false;
  RegistryStats stats_;
  int64_t sum_event_to_commit_us_ = 0;
};

}  // namespace tav
