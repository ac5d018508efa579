// The registry in a SQLite file, through the library.
#include <sqlite3.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "tools/server/registry.h"

namespace tav {
namespace {

DbFault fault_of(int rc) {
  // The low byte is the primary code, so extended codes fall in with their family:
  // SQLITE_BUSY_SNAPSHOT, 517, gives 5, which is SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return DbFault::None;
    case SQLITE_ERROR:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      return DbFault::Statement;
    default:
      return DbFault::Transient;  // full, busy, locked, read-only, I/O
  }
}

class SqliteEngine : public RegistryEngine {
 public:
  explicit SqliteEngine(std::string path) : path_(std::move(path)) {}
  ~SqliteEngine() override {
    // Statements go first: sqlite3_close refuses to close a connection that still has some.
    for (auto &[sql, st] : statements_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }

  bool open(std::string *error);
  const char *name() const override { return "SQLite"; }
  bool script(const std::string &sql, std::string *error) override {
    char *msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    fault_ = fault_of(rc);
    if (rc == SQLITE_OK) return true;
    *error = path_ + ": " + (msg ? msg : sqlite3_errstr(rc));
    // The message is allocated by SQLite and has to be freed by it; null is fine here.
    sqlite3_free(msg);
    return false;
  }
  bool run(const std::string &sql, const std::vector<DbParam> &params, std::vector<DbRow> *rows,
           std::string *error) override;
  // IMMEDIATE takes the write lock at BEGIN and not at the first write, so a second server waits
  // here, before it has read anything.
  bool begin_exclusive(std::string *error) override { return script("BEGIN IMMEDIATE", error); }
  DbFault fault() const override { return fault_; }
  bool reconnect(std::string *) override { return true; }  // a file is never gone

 private:
  sqlite3_stmt *prepare(const std::string &sql, std::string *error);
  bool fail(int rc, std::string *error) {
    fault_ = fault_of(rc);
    *error = path_ + ": " + sqlite3_errmsg(db_);
    return false;
  }

  std::string path_;
  sqlite3 *db_ = nullptr;
  // Keyed by the statement as the caller wrote it, with its $ signs. The prepared statements live
  // until the destructor.
  std::map<std::string, sqlite3_stmt *> statements_;
  DbFault fault_ = DbFault::None;
};

// Why the file (or its folder, where the journal goes) cannot be written;
// "" when it can.
std::string unwritable(const std::string &path) {
  // A file that does not exist yet is no obstacle, since open() creates it; the folder check below
  // decides then.
  if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0)
    return std::string("read-only (") + strerror(errno) + ")";
  size_t slash = path.rfind('/');
  // "registry.db" gives ".", "/registry.db" gives "/" and "/a/registry.db" gives "/a".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (access(dir.c_str(), W_OK) != 0)
    return "its folder " + dir + " is read-only (" + strerror(errno) + ")";
  return "";
}

bool SqliteEngine::open(std::string *error) {
  if (std::string why = unwritable(path_); !why.empty()) {
    *error = path_ + ": " + why + ", the registry needs to write it";
    return false;
  }
  int rc =
      sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite may hand back a handle even when opening failed. It supplies the message here, and the
  // destructor closes it.
  if (rc != SQLITE_OK) {
    *error = path_ + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    return false;
  }
  // A statement that meets another process's lock retries for up to 5 s before it fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  // A read first: a file that is no database is refused before anything
  // (the journal mode below) would write to it.
  std::string e;
  if (!script("SELECT count(*) FROM sqlite_master", &e)) {
    *error = e;
    return false;
  }
  // SQLite may fall back to opening a file read-only without an error, so the result is asked for.
  if (sqlite3_db_readonly(db_, "main") == 1) {
    *error = path_ + ": read-only, the registry needs to write it";
    return false;
  }
  // WAL keeps readers and the writer apart; FULL makes a commit survive a
  // power loss, not only the server's death.
  if (!script("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON", &e)) {
    *error = e;
    return false;
  }
  return true;
}

sqlite3_stmt *SqliteEngine::prepare(const std::string &sql, std::string *error) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  // $1 of the shared statements is ?1 here.
  std::string own = sql;
  // Every $ is replaced, inside string literals too, so shared statements may use it for
  // parameters only. The numbers remain, so $1 used twice is still one parameter.
  for (char &c : own)
    if (c == '$') c = '?';
  sqlite3_stmt *st = nullptr;
  int rc = sqlite3_prepare_v2(db_, own.c_str(), -1, &st, nullptr);
  if (rc != SQLITE_OK) {
    // A statement that failed to prepare is not kept, so the next call tries it again.
    fail(rc, error);
    return nullptr;
  }
  statements_[sql] = st;
  return st;
}

bool SqliteEngine::run(const std::string &sql, const std::vector<DbParam> &params,
                       std::vector<DbRow> *rows, std::string *error) {
  sqlite3_stmt *st = prepare(sql, error);
  if (!st) return false;
  // Statements are reused: SQLite refuses to bind to one that is still running, and clearing keeps
  // values of an earlier call from standing in for missing ones.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite counts parameters from 1.
    int n = static_cast<int>(i + 1);
    if (const auto *v = std::get_if<int64_t>(&params[i]))
      sqlite3_bind_int64(st, n, *v);
    else if (const auto *s = std::get_if<std::string>(&params[i]))
      sqlite3_bind_text(st, n, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(st, n);
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    // Without rows the statement is still stepped to its end, so that it takes full effect.
    if (!rows) continue;
    DbRow row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(st, c));
      // Numbers come back as text as well, the same form the PostgreSQL engine returns.
      row.push_back(t ? std::optional<std::string>(t) : std::nullopt);
    }
    rows->push_back(std::move(row));
  }
  // Reset at once, as a cached statement left open could hold its lock. After a failed step it
  // reports the same error again, so fail() still finds the right message.
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return fail(rc, error);
  fault_ = DbFault::None;
  return true;
}

}  // namespace

std::unique_ptr<RegistryEngine> open_sqlite_engine(const std::string &path, std::string *error) {
  auto e = std::make_unique<SqliteEngine>(path);
  if (!e->open(error)) return nullptr;
  return e;
}

}  // namespace tav
