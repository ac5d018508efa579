#include "tools/server/registry.h"

#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tools/mono_clock.h"
#include "tools/server/server.h"

namespace tav {

extern const char *const REGISTRY_SCHEMA[];
extern const size_t REGISTRY_SCHEMA_VERSIONS;

namespace {

int64_t num(const std::optional<std::string> &v, int64_t none = -1) {
  if (!v) return none;
  return strtoll(v->c_str(), nullptr, 10);
}

nlohmann::json text_or_null(const std::optional<std::string> &v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

nlohmann::json place_json(const std::optional<std::string> &channel) {
  if (!channel) return nullptr;
  int64_t id = num(channel);
  return {{"channel", id}, {"board", id / 1000}, {"slot", id % 1000}};
}

bool make_dirs(const std::string &dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), 0700) < 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

bool is_postgres_url(const std::string &db) {
  return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

std::string redact_db(const std::string &db) {
  if (!is_postgres_url(db)) return db;
  size_t start = db.find("://") + 3;
  size_t at = db.find('@', start);
  size_t colon = db.find(':', start);
  if (at == std::string::npos || colon == std::string::npos || colon > at) return db;
  return db.substr(0, colon + 1) + "***" + db.substr(at);
}

size_t registry_schema_version() { return REGISTRY_SCHEMA_VERSIONS; }

bool migrate_registry(RegistryEngine &db, std::string *error) {
  if (!db.begin_exclusive(error)) return false;
  std::vector<DbRow> rows;
  bool ok =
      db.script("CREATE TABLE IF NOT EXISTS registry_schema (version INTEGER NOT NULL)", error) &&
      db.run("SELECT max(version) FROM registry_schema", {}, &rows, error);
  int64_t have = ok && !rows.empty() ? num(rows[0][0], 0) : 0;
  if (ok && have > static_cast<int64_t>(REGISTRY_SCHEMA_VERSIONS)) {
    *error = "the registry's schema is version " + std::to_string(have) +
             ", newer than this server knows (version " + std::to_string(REGISTRY_SCHEMA_VERSIONS) +
             "): use a newer tav_server";
    ok = false;
  }
  for (int64_t v = have; ok && v < static_cast<int64_t>(REGISTRY_SCHEMA_VERSIONS); ++v)
    ok = db.script(REGISTRY_SCHEMA[v], error) &&
         db.run("INSERT INTO registry_schema (version) VALUES ($1)", {v + 1}, nullptr, error);
  std::string ignored;
  if (!ok) return db.script("ROLLBACK", &ignored), false;
  return db.script("COMMIT", error);
}

std::string default_registry_path(std::string *error) {
  std::string dir;
  if (const char *s = getenv("STATE_DIRECTORY"); s && *s) {
    dir = s;
    if (size_t colon = dir.find(':'); colon != std::string::npos) dir.resize(colon);
  } else if (const char *x = getenv("XDG_STATE_HOME"); x && *x == '/') {
    dir = std::string(x) + "/tav_server";
  } else if (const char *h = getenv("HOME"); h && *h == '/') {
    dir = std::string(h) + "/.local/state/tav_server";
  } else if (struct passwd *pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') {
    dir = std::string(pw->pw_dir) + "/.local/state/tav_server";
  } else {
    *error = "no state folder: set HOME or XDG_STATE_HOME, or give --db";
    return "";
  }
  if (!make_dirs(dir)) {
    *error = "cannot make " + dir + ": " + strerror(errno);
    return "";
  }
  return dir + "/registry.db";
}

int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<Registry> Registry::open(const std::string &db, const std::string &server,
                                         const std::string &api, std::string *error) {
  std::unique_ptr<RegistryEngine> engine =
      is_postgres_url(db) ? open_postgres_engine(db, error) : open_sqlite_engine(db, error);
  if (!engine) return nullptr;
  std::string e;
  if (!migrate_registry(*engine, &e)) {
    *error = redact_db(db) + ": " + e;
    return nullptr;
  }
  std::unique_ptr<Registry> r(new Registry(std::move(engine), server, api));
  if (!r->load(error)) return nullptr;
  r->thread_ = std::thread([p = r.get()] { p->writer(); });
  return r;
}

Registry::Registry(std::unique_ptr<RegistryEngine> db, std::string server, std::string api)
    : db_(std::move(db)), server_(std::move(server)), api_(std::move(api)) {
  wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  stats_.engine = db_->name();
}

Registry::~Registry() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Where every card is, and this server's row, before the first write.
bool Registry::load(std::string *error) {
  std::vector<DbRow> rows, slots;
  int64_t now = epoch_ms();
  if (!db_->run("INSERT INTO servers (name, api, started, last_seen) VALUES ($1, $2, $3, $3) "
                "ON CONFLICT (name) DO UPDATE SET api = excluded.api, started = excluded.started, "
                "last_seen = excluded.last_seen",
                {server_, api_, now}, nullptr, error) ||
      !db_->run("SELECT iccid, imsi, channel, server, atr FROM cards", {}, &rows, error) ||
      !db_->run("SELECT channel, iccid FROM slots WHERE iccid IS NOT NULL", {}, &slots, error))
    return false;
  for (const DbRow &r : rows)
    cards_[r[0].value_or("")] =
        CardPlace{r[1].value_or(""), r[4].value_or(""), num(r[2]), r[3].value_or("")};
  for (const DbRow &s : slots) slot_cards_[static_cast<uint32_t>(num(s[0]))] = s[1].value_or("");
  return true;
}

void Registry::queue(Op op) {
  std::unique_lock<std::mutex> lk(mu_);
  if (pending_.size() + in_flight_ >= REGISTRY_BACKLOG_MAX) {
    ++stats_.dropped;
    if (!full_said_)
      server_log(
          "registry: %zu writes wait for the database, the most kept: newer ones are "
          "dropped until it is back",
          REGISTRY_BACKLOG_MAX);
    full_said_ = true;
    return;
  }
  pending_.push_back(Write{std::move(op), tools::mono_us()});
  lk.unlock();
  cv_.notify_one();
}

void Registry::board_seen(uint32_t board, const std::string &address, int64_t now_ms) {
  queue([=, server = server_](RegistryEngine &db, std::string *e) {
    return db.run(
               "INSERT INTO boards (board, address, first_seen, last_seen, server) "
               "VALUES ($1, $2, $3, $3, $4) ON CONFLICT (board) DO UPDATE SET "
               "address = excluded.address, last_seen = excluded.last_seen, "
               "server = excluded.server",
               {int64_t{board}, address, now_ms, server}, nullptr, e) &&
           db.run("UPDATE servers SET last_seen = $1 WHERE name = $2", {now_ms, server}, nullptr,
                  e);
  });
}

void Registry::slot_state(uint32_t channel, const std::string &state, int64_t now_ms) {
  queue([=, server = server_](RegistryEngine &db, std::string *e) {
    // A server serving a board another one served takes over its rows.
    return db.run(
               "INSERT INTO slots (channel, board, slot, state, iccid, updated, server) "
               "VALUES ($1, $2, $3, $4, NULL, $5, $6) ON CONFLICT (channel) DO UPDATE SET "
               "state = excluded.state, updated = excluded.updated, server = excluded.server",
               {int64_t{channel}, int64_t{channel / 1000}, int64_t{channel % 1000}, state, now_ms,
                server},
               nullptr, e) &&
           db.run("UPDATE cards SET server = $1 WHERE channel = $2 AND server <> $1",
                  {server, int64_t{channel}}, nullptr, e);
  });
  for (auto &[iccid, place] : cards_)
    if (place.channel == channel) place.server = server_;
}

void Registry::card_seen(uint32_t channel, const std::string &iccid, const std::string &imsi,
                         const std::string &atr, int64_t now_ms) {
  if (const CardPlace *c = card(iccid); c && c->channel == channel && c->server == server_ &&
                                        c->imsi == imsi && c->atr == atr &&
                                        slot_card(channel) == iccid) {
    // Where it was, as it was: only seen again.
    return queue([=](RegistryEngine &db, std::string *e) {
      return db.run("UPDATE cards SET last_seen = $2 WHERE iccid = $1", {iccid, now_ms}, nullptr,
                    e);
    });
  }
  queue([=, server = server_](RegistryEngine &db, std::string *e) {
    const int64_t ch = channel;
    return
        // Another card that was in this slot has left it.
        db.run(
            "INSERT INTO card_history (iccid, at_ms, event, channel, server, from_channel, "
            "from_server) SELECT iccid, CAST($2 AS BIGINT), 'removed', NULL, NULL, channel, "
            "server FROM cards WHERE channel = $3 AND iccid <> $1",
            {iccid, now_ms, ch}, nullptr, e) &&
        db.run(
            "UPDATE cards SET prev_channel = channel, prev_server = server, moved_at = $2, "
            "channel = NULL, server = NULL WHERE channel = $3 AND iccid <> $1",
            {iccid, now_ms, ch}, nullptr, e) &&
        db.run(
            "INSERT INTO card_history (iccid, at_ms, event, channel, server) SELECT "
            "CAST($1 AS TEXT), CAST($2 AS BIGINT), 'first_seen', CAST($3 AS BIGINT), "
            "CAST($4 AS TEXT) WHERE NOT EXISTS (SELECT 1 FROM cards WHERE iccid = $1)",
            {iccid, now_ms, ch, server}, nullptr, e) &&
        db.run(
            "INSERT INTO card_history (iccid, at_ms, event, channel, server, from_channel, "
            "from_server) SELECT iccid, CAST($2 AS BIGINT), CASE WHEN channel IS NULL THEN "
            "'inserted' ELSE 'moved' END, CAST($3 AS BIGINT), CAST($4 AS TEXT), channel, "
            "server FROM cards WHERE iccid = $1 AND (channel IS NULL OR channel <> $3)",
            {iccid, now_ms, ch, server}, nullptr, e) &&
        db.run(
            "INSERT INTO cards (iccid, imsi, atr, first_seen, last_seen, channel, server) "
            "VALUES ($1, $2, $3, $4, $4, $5, $6) ON CONFLICT (iccid) DO UPDATE SET "
            "imsi = excluded.imsi, atr = excluded.atr, last_seen = excluded.last_seen, "
            "prev_channel = CASE WHEN cards.channel IS NULL OR cards.channel <> "
            "excluded.channel THEN cards.channel ELSE cards.prev_channel END, "
            "prev_server = CASE WHEN cards.channel IS NULL OR cards.channel <> "
            "excluded.channel THEN cards.server ELSE cards.prev_server END, "
            "moved_at = CASE WHEN cards.channel IS NULL OR cards.channel <> "
            "excluded.channel THEN excluded.last_seen ELSE cards.moved_at END, "
            "channel = excluded.channel, server = excluded.server",
            {iccid, imsi, atr, now_ms, ch, server}, nullptr, e) &&
        db.run("UPDATE slots SET iccid = NULL WHERE iccid = $1 AND channel <> $2", {iccid, ch},
               nullptr, e) &&
        db.run(
            "INSERT INTO slots (channel, board, slot, state, iccid, updated, server) "
            "VALUES ($1, $2, $3, 'unknown', $4, $5, $6) ON CONFLICT (channel) DO UPDATE SET "
            "iccid = excluded.iccid, updated = excluded.updated, server = excluded.server",
            {ch, ch / 1000, ch % 1000, iccid, now_ms, server}, nullptr, e);
  });
  auto old = slot_cards_.find(channel);
  if (old != slot_cards_.end() && old->second != iccid) cards_[old->second].channel = -1;
  CardPlace &place = cards_[iccid];
  if (place.channel >= 0 && place.channel != channel)
    slot_cards_.erase(static_cast<uint32_t>(place.channel));
  place = CardPlace{imsi, atr, channel, server_};
  slot_cards_[channel] = iccid;
}

void Registry::slot_emptied(uint32_t channel, int64_t now_ms) {
  auto old = slot_cards_.find(channel);
  if (old == slot_cards_.end()) return;
  cards_[old->second].channel = -1;
  slot_cards_.erase(old);
  queue([=](RegistryEngine &db, std::string *e) {
    const int64_t ch = channel;
    return db.run(
               "INSERT INTO card_history (iccid, at_ms, event, channel, server, from_channel, "
               "from_server) SELECT iccid, CAST($1 AS BIGINT), 'removed', NULL, NULL, "
               "channel, server FROM cards WHERE channel = $2",
               {now_ms, ch}, nullptr, e) &&
           db.run(
               "UPDATE cards SET prev_channel = channel, prev_server = server, moved_at = $1, "
               "channel = NULL, server = NULL WHERE channel = $2",
               {now_ms, ch}, nullptr, e) &&
           db.run("UPDATE slots SET iccid = NULL, updated = $1 WHERE channel = $2", {now_ms, ch},
                  nullptr, e);
  });
}

void Registry::job_result(const std::string &iccid, const std::string &job,
                          const std::string &outcome, const std::string &detail, int64_t started_ms,
                          int64_t finished_ms) {
  queue([=, server = server_](RegistryEngine &db, std::string *e) {
    return db.run(
        "INSERT INTO job_results (iccid, job, outcome, detail, started, finished, "
        "server) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (iccid, job) DO "
        "UPDATE SET outcome = excluded.outcome, detail = excluded.detail, "
        "started = excluded.started, finished = excluded.finished, "
        "server = excluded.server",
        {iccid, job, outcome, detail, started_ms, finished_ms, server}, nullptr, e);
  });
}

void Registry::count(const std::string &iccid, const CardCounts &d) {
  queue([=](RegistryEngine &db, std::string *e) {
    return db.run(
        "INSERT INTO card_counters (iccid, resets, timeouts, bad_digests, sw_errors) "
        "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (iccid) DO UPDATE SET "
        "resets = card_counters.resets + excluded.resets, "
        "timeouts = card_counters.timeouts + excluded.timeouts, "
        "bad_digests = card_counters.bad_digests + excluded.bad_digests, "
        "sw_errors = card_counters.sw_errors + excluded.sw_errors",
        {iccid, d.resets, d.timeouts, d.bad_digests, d.sw_errors}, nullptr, e);
  });
}

const CardPlace *Registry::card(const std::string &iccid) const {
  auto it = cards_.find(iccid);
  return it == cards_.end() ? nullptr : &it->second;
}

std::string Registry::slot_card(uint32_t channel) const {
  auto it = slot_cards_.find(channel);
  return it == slot_cards_.end() ? "" : it->second;
}

namespace {

const char CARD_COLUMNS[] =
    "SELECT c.iccid, c.imsi, c.atr, c.first_seen, c.last_seen, c.channel, c.server, "
    "c.prev_channel, c.prev_server, c.moved_at, s.api, s.last_seen, sl.state, sl.updated "
    "FROM cards c LEFT JOIN servers s ON s.name = c.server "
    "LEFT JOIN slots sl ON sl.channel = c.channel";

nlohmann::json card_row_json(const DbRow &r) {
  return {{"iccid", text_or_null(r[0])},
          {"imsi", text_or_null(r[1])},
          {"atr", text_or_null(r[2])},
          {"first_seen_ms", num(r[3])},
          {"last_seen_ms", num(r[4])},
          {"at", place_json(r[5])},
          {"server", text_or_null(r[6])},
          {"server_api", text_or_null(r[10])},
          {"server_last_seen_ms", r[11] ? nlohmann::json(num(r[11])) : nlohmann::json()},
          {"state", text_or_null(r[12])},
          {"state_updated_ms", r[13] ? nlohmann::json(num(r[13])) : nlohmann::json()},
          {"was", r[7] ? nlohmann::json{{"at", place_json(r[7])},
                                        {"server", text_or_null(r[8])},
                                        {"until_ms", num(r[9])}}
                       : nlohmann::json()}};
}

bool card_details(RegistryEngine &db, const std::string &iccid, nlohmann::json *card,
                  std::string *e) {
  std::vector<DbRow> hist, counters, results;
  if (!db.run("SELECT at_ms, event, channel, server, from_channel, from_server FROM card_history "
              "WHERE iccid = $1 ORDER BY at_ms",
              {iccid}, &hist, e) ||
      !db.run("SELECT resets, timeouts, bad_digests, sw_errors FROM card_counters WHERE iccid = $1",
              {iccid}, &counters, e) ||
      !db.run("SELECT job, outcome, detail, started, finished, server FROM job_results "
              "WHERE iccid = $1 ORDER BY job",
              {iccid}, &results, e))
    return false;
  nlohmann::json &h = (*card)["history"] = nlohmann::json::array();
  for (const DbRow &r : hist)
    h.push_back({{"at_ms", num(r[0])},
                 {"event", text_or_null(r[1])},
                 {"at", place_json(r[2])},
                 {"server", text_or_null(r[3])},
                 {"from", place_json(r[4])},
                 {"from_server", text_or_null(r[5])}});
  nlohmann::json c = {{"resets", 0}, {"timeouts", 0}, {"bad_digests", 0}, {"sw_errors", 0}};
  if (!counters.empty())
    c = {{"resets", num(counters[0][0])},
         {"timeouts", num(counters[0][1])},
         {"bad_digests", num(counters[0][2])},
         {"sw_errors", num(counters[0][3])}};
  (*card)["counters"] = c;
  nlohmann::json &res = (*card)["results"] = nlohmann::json::array();
  for (const DbRow &r : results)
    res.push_back({{"job", text_or_null(r[0])},
                   {"outcome", text_or_null(r[1])},
                   {"detail", text_or_null(r[2])},
                   {"started_ms", num(r[3])},
                   {"finished_ms", num(r[4])},
                   {"server", text_or_null(r[5])}});
  return true;
}

}  // namespace

void Registry::read_card(const std::string &iccid, ReadDone done) {
  Read r{[iccid](RegistryEngine &db, nlohmann::json *out, std::string *e) {
           std::vector<DbRow> rows;
           if (!db.run(std::string(CARD_COLUMNS) + " WHERE c.iccid = $1", {iccid}, &rows, e))
             return false;
           if (rows.empty()) return *out = nullptr, true;
           *out = card_row_json(rows[0]);
           return card_details(db, iccid, out, e);
         },
         std::move(done)};
  {
    std::lock_guard<std::mutex> lk(mu_);
    reads_.push_back(std::move(r));
  }
  cv_.notify_one();
}

void Registry::read_cards(ReadDone done) {
  Read r{[](RegistryEngine &db, nlohmann::json *out, std::string *e) {
           std::vector<DbRow> rows;
           if (!db.run(std::string(CARD_COLUMNS) + " ORDER BY c.iccid", {}, &rows, e)) return false;
           *out = nlohmann::json::array();
           for (const DbRow &row : rows) out->push_back(card_row_json(row));
           return true;
         },
         std::move(done)};
  {
    std::lock_guard<std::mutex> lk(mu_);
    reads_.push_back(std::move(r));
  }
  cv_.notify_one();
}

void Registry::deliver() {
  uint64_t n;
  ssize_t got = read(wake_.get(), &n, sizeof n);
  (void)got;
  std::vector<Answer> answers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    answers.swap(answers_);
  }
  for (Answer &a : answers) a.done(a.ok, std::move(a.answer), a.error);
}

bool Registry::drain(int64_t ms) {
  std::unique_lock<std::mutex> lk(mu_);
  return drained_.wait_for(lk, std::chrono::milliseconds(ms),
                           [&] { return pending_.empty() && in_flight_ == 0; });
}

RegistryStats Registry::stats() const {
  std::lock_guard<std::mutex> lk(mu_);
  RegistryStats s = stats_;
  s.backlog = pending_.size() + in_flight_;
  return s;
}

// Called with mu_ held.
void Registry::set_writable(bool ok, const std::string &error) {
  if (ok && !stats_.writable)
    server_log("registry: %s writable again, %zu waiting writes go in now", stats_.engine.c_str(),
               pending_.size() + in_flight_);
  if (!ok && stats_.writable)
    server_log("registry: cannot write: %s; writes wait in memory (at most %zu) until it can",
               error.c_str(), REGISTRY_BACKLOG_MAX);
  if (ok) full_said_ = false;
  stats_.writable = ok;
  stats_.error = ok ? "" : error;
}

// The fault of a failed commit, taken before the rollback has its own.
DbFault Registry::commit(std::vector<Write> &batch, std::string *error) {
  if (!db_->script("BEGIN", error)) return db_->fault();
  bool ok = true;
  for (size_t i = 0; ok && i < batch.size(); ++i) ok = batch[i].op(*db_, error);
  if (ok && db_->script("COMMIT", error)) return DbFault::None;
  DbFault fault = db_->fault();
  std::string ignored;
  db_->script("ROLLBACK", &ignored);
  return fault;
}

// A batch one of whose statements is wrong: each write on its own, so
// that one bad write costs only itself.
void Registry::commit_each(std::vector<Write> &batch) {
  for (Write &w : batch) {
    std::vector<Write> one;
    one.push_back(std::move(w));
    std::string e;
    if (commit(one, &e) == DbFault::None) {
      std::lock_guard<std::mutex> lk(mu_);
      ++stats_.committed;
      continue;
    }
    server_log("registry: a write failed and is dropped: %s", e.c_str());
    std::lock_guard<std::mutex> lk(mu_);
    ++stats_.failed;
  }
}

void Registry::answer_reads() {
  // Called with mu_ held; runs the reads without it.
  std::deque<Read> reads;
  reads.swap(reads_);
  bool writable = stats_.writable;
  std::string why = stats_.error;
  mu_.unlock();
  std::vector<Answer> answers;
  for (Read &r : reads) {
    Answer a{std::move(r.done), false, nullptr, why};
    if (writable) {
      a.error.clear();
      a.ok = r.op(*db_, &a.answer, &a.error);
    }
    answers.push_back(std::move(a));
  }
  mu_.lock();
  for (Answer &a : answers) answers_.push_back(std::move(a));
  uint64_t one = 1;
  ssize_t w = write(wake_.get(), &one, sizeof one);
  (void)w;
}

void Registry::writer() {
  std::unique_lock<std::mutex> lk(mu_);
  int64_t backoff_ms = 0;
  bool broken = false;
  for (;;) {
    auto ready = [&] { return stop_ || !pending_.empty() || !reads_.empty(); };
    if (backoff_ms)
      cv_.wait_for(lk, std::chrono::milliseconds(backoff_ms), [&] { return stop_; });
    else
      cv_.wait(lk, ready);
    if (stop_) break;
    if (!reads_.empty() && !stats_.writable) answer_reads();  // at once: it cannot be read either
    if (broken) {
      std::string e;
      lk.unlock();
      bool back = db_->reconnect(&e);
      lk.lock();
      if (!back) {
        set_writable(false, e);
        backoff_ms = std::min<int64_t>(2000, backoff_ms * 2 + 100);
        continue;
      }
      broken = false;
    }
    std::vector<Write> batch;
    while (!pending_.empty() && batch.size() < REGISTRY_BATCH_MAX) {
      batch.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
    in_flight_ = batch.size();
    std::string e;
    lk.unlock();
    DbFault fault = batch.empty() ? DbFault::None : commit(batch, &e);
    bool ok = fault == DbFault::None;
    if (fault == DbFault::Statement) commit_each(batch), ok = true;
    int64_t now = tools::mono_us();
    lk.lock();
    if (ok) {
      if (fault == DbFault::None) {
        for (const Write &w : batch) {
          int64_t took = now - w.queued_us;
          sum_event_to_commit_us_ += took;
          stats_.last_event_to_commit_us = took;
          stats_.max_event_to_commit_us = std::max(stats_.max_event_to_commit_us, took);
        }
        stats_.committed += batch.size();
        if (stats_.committed)
          stats_.avg_event_to_commit_us =
              static_cast<double>(sum_event_to_commit_us_) / static_cast<double>(stats_.committed);
      }
      if (!batch.empty()) ++stats_.transactions;
      set_writable(true, "");
      backoff_ms = 0;
    } else {
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) pending_.push_front(std::move(*it));
      broken = fault == DbFault::Broken;
      set_writable(false, e);
      backoff_ms = std::min<int64_t>(2000, backoff_ms * 2 + 100);
    }
    in_flight_ = 0;
    drained_.notify_all();
    if (!reads_.empty()) answer_reads();
  }
}

}  // namespace tav
