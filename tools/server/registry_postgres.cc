// The registry on PostgreSQL, through libpq: several servers share one.
#include <libpq-fe.h>

#include <cstring>

#include "tools/server/registry.h"

namespace tav {
namespace {

// SQLSTATE classes: 08 connection, 57P0x the server shutting down, 40
// serialization failures and deadlocks between servers, 53 out of
// resources (disk full).
DbFault fault_of(PGconn *conn, const PGresult *res) {
  // The connection is checked before the result: once the link is lost, the result may be null or
  // carry no SQLSTATE.
  if (PQstatus(conn) != CONNECTION_OK) return DbFault::Broken;
  const char *state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  // Errors that libpq raises itself carry no SQLSTATE, so they count as Broken.
  if (!state) return DbFault::Broken;
  // Only prefixes are compared: 57P01 matches "57P0", while 57014, a cancelled query, falls
  // through to Statement.
  if (!strncmp(state, "08", 2) || !strncmp(state, "57P0", 4)) return DbFault::Broken;
  if (!strncmp(state, "40", 2) || !strncmp(state, "53", 2) || !strncmp(state, "55P03", 5))
    return DbFault::Transient;
  return DbFault::Statement;
}

class PostgresEngine : public RegistryEngine {
 public:
  explicit PostgresEngine(std::string url) : url_(std::move(url)) {}
  ~PostgresEngine() override {
    if (conn_) PQfinish(conn_);
  }

  bool reconnect(std::string *error) override {
    // PQfinish also takes the old session's open transaction and locks with it, so a caller has to
    // begin its work again after this.
    if (conn_) PQfinish(conn_);
    // A database that does not answer is given up on in 5 s, unless the
    // URL says otherwise.
    const char *keys[] = {"connect_timeout", "dbname", nullptr};
    // The last argument, 1, makes libpq expand the URL given as dbname. Later entries win over
    // earlier ones, so the timeout has to stand before the URL for the URL to override it.
    const char *values[] = {"5", url_.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (PQstatus(conn_) == CONNECTION_OK) {
      // libpq prints notices to stderr by default; this drops them.
      PQsetNoticeProcessor(
          conn_, [](void *, const char *) {}, nullptr);
      fault_ = DbFault::None;
      return true;
    }
    *error = redact_db(url_) + ": cannot connect: " + PQerrorMessage(conn_);
    while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) error->pop_back();
    // The failed connection stays in conn_ for the next reconnect or the destructor to free.
    fault_ = DbFault::Broken;
    return false;
  }
  const char *name() const override { return "PostgreSQL"; }
  bool script(const std::string &sql, std::string *error) override {
    PGresult *res = PQexec(conn_, sql.c_str());
    return done(res, nullptr, error);
  }
  bool run(const std::string &sql, const std::vector<DbParam> &params, std::vector<DbRow> *rows,
           std::string *error) override {
    // Sized once and never grown, so the c_str() pointers in values hold until PQexecParams
    // returns.
    std::vector<std::string> text(params.size());
    std::vector<const char *> values(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      if (const auto *v = std::get_if<int64_t>(&params[i]))
        text[i] = std::to_string(*v);
      else if (const auto *s = std::get_if<std::string>(&params[i]))
        text[i] = *s;
      // A null pointer is SQL NULL; an empty string still goes as an empty value.
      values[i] = std::holds_alternative<std::nullptr_t>(params[i]) ? nullptr : text[i].c_str();
    }
    // With no types given the server infers them from the statement; the final 0 asks for results
    // as text.
    PGresult *res = PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
    return done(res, rows, error);
  }
  bool begin_exclusive(std::string *error) override {
    // Servers starting together migrate one after the other.
    return script("BEGIN; SELECT pg_advisory_xact_lock(2802801)", error);
  }
  DbFault fault() const override { return fault_; }

 private:
  // Takes over res and clears it on both paths. A null res is taken as a failure.
  bool done(PGresult *res, std::vector<DbRow> *rows, std::string *error) {
    ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      if (rows && st == PGRES_TUPLES_OK) {
        for (int r = 0; r < PQntuples(res); ++r) {
          DbRow row;
          for (int c = 0; c < PQnfields(res); ++c)
            row.push_back(PQgetisnull(res, r, c)
                              ? std::nullopt
                              : std::optional<std::string>(PQgetvalue(res, r, c)));
          rows->push_back(std::move(row));
        }
      }
      PQclear(res);
      fault_ = DbFault::None;
      return true;
    }
    // Has to come before PQclear, since the SQLSTATE is read from res.
    fault_ = fault_of(conn_, res);
    *error = redact_db(url_) + ": " + PQerrorMessage(conn_);
    while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) error->pop_back();
    PQclear(res);
    return false;
  }

  std::string url_;
  PGconn *conn_ = nullptr;
  DbFault fault_ = DbFault::None;
};

}  // namespace

std::unique_ptr<RegistryEngine> open_postgres_engine(const std::string &url, std::string *error) {
  auto e = std::make_unique<PostgresEngine>(url);
  if (!e->reconnect(error)) return nullptr;
  return e;
}

}  // namespace tav
