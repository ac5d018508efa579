// The registry's writer process: the statements of every write and read,
// and the loop that commits what the server sends in batches.
#include "tools/server/registry_writer.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <deque>
#include <memory>

#include "tools/mono_clock.h"

namespace tav {

// Carries the registry's statements out in a process of their own, apart from the server. Frames
// arriving on a socket are cut out of a byte buffer, decoded into queued messages and worked off
// in arrival order: runs of writes share one transaction, and each read is answered on its own.
// The queue, the retry time and the writable state tie the loop together, for a write leaves the
// queue only once it is committed or its own statement has failed. The number of the last
// committed write is stored with the data, so writes sent again after a restart of the writer are
// not applied twice.
FrameOut &FrameOut::params(const std::vector<DbParam> &ps) {
  u32(static_cast<uint32_t>(ps.size()));
  for (const DbParam &p : ps) {
    if (const int64_t *i = std::get_if<int64_t>(&p)) {
      // The tag byte tells the reader what follows: 1 is eight bytes of integer, 2 a string, 0
      // nothing at all. The arguments {7, "ab"} go out as the count 2, tag 1 with the 7, then tag
      // 2 with the string. FrameIn::params must be changed together with this.
      u8(1);
      u64(static_cast<uint64_t>(*i));
    } else if (const std::string *s = std::get_if<std::string>(&p)) {
      u8(2);
      str(*s);
    } else {
      u8(0);
    }
  }
  return *this;
}

std::string FrameIn::str() {
  uint32_t n = u32();
  // The length is compared with the bytes left, not added to p_, so a huge length cannot wrap the
  // pointer. A short frame clears ok_, which the caller has to check, since an empty string is
  // also a valid value.
  if (!ok_ || static_cast<size_t>(end_ - p_) < n) return ok_ = false, "";
  std::string s(p_, n);
  p_ += n;
  return s;
}

std::vector<DbParam> FrameIn::params() {
  std::vector<DbParam> ps;
  uint32_t n = u32();
  // The loop ends as soon as ok_ is cleared, so a count larger than the frame holds does not keep
  // it running. Nothing is reserved from the count for the same reason.
  for (uint32_t i = 0; ok_ && i < n; ++i) {
    uint8_t t = u8();
    if (t == 1)
      ps.emplace_back(static_cast<int64_t>(u64()));
    else if (t == 2)
      ps.emplace_back(str());
    else
      ps.emplace_back(nullptr);
  }
  return ps;
}

// Cuts one frame from buf at *at: a four-byte length in host byte order, a type byte, then the
// body. The length counts the type byte, so a body of 10 bytes has length 11 and moves *at by 15.
// When false comes back *at is unchanged, and the caller keeps the bytes until more arrive. *body
// points into buf and holds only while buf is not changed.
bool next_frame(const std::string &buf, size_t *at, uint8_t *type, const char **body, size_t *len) {
  if (buf.size() - *at < 5) return false;
  uint32_t n;
  memcpy(&n, buf.data() + *at, 4);
  if (buf.size() - *at - 4 < n) return false;
  *type = static_cast<uint8_t>(buf[*at + 4]);
  *body = buf.data() + *at + 5;
  *len = n - 1;
  *at += 4 + n;
  return true;
}

namespace {

// A NULL column becomes none, which is -1 unless the caller says otherwise; callers that must tell
// NULL apart test the optional first.
int64_t num(const std::optional<std::string> &v, int64_t none = -1) {
  if (!v) return none;
  return strtoll(v->c_str(), nullptr, 10);
}

nlohmann::json text_or_null(const std::optional<std::string> &v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

// A channel number holds the board and the slot: 12003 is board 12, slot 3. NULL, a card that is
// in no slot, gives JSON null.
nlohmann::json place_json(const std::optional<std::string> &channel) {
  if (!channel) return nullptr;
  int64_t id = num(channel);
  return {{"channel", id}, {"board", id / 1000}, {"slot", id % 1000}};
}

// A parameter that is not an integer counts as 0.
int64_t int_of(const DbParam &p) {
  const int64_t *i = std::get_if<int64_t>(&p);
  return i ? *i : 0;
}

// Records that a card is in a slot, in steps that must run in this order within the caller's
// transaction. Every history row is selected from cards as it was before the change, so it has to
// be written before the UPDATE or upsert that overwrites the old place. The first statement that
// fails ends the chain.
bool card_seen(RegistryEngine &db, const std::vector<DbParam> &a, std::string *e) {
  const DbParam &iccid = a[0], &imsi = a[1], &atr = a[2], &now_ms = a[3], &ch = a[4],
                &server = a[5];
  const int64_t channel = int_of(ch);
  // The casts are there because a parameter in a SELECT list has no column to take its type from.
  // A card new to the table gets only 'first_seen', since the next statement selects from cards
  // and finds no row. A known card gets 'inserted' if it was in no slot and 'moved' if its channel
  // differs; seen again in the same slot, it gets no history row. In the upsert, cards.channel
  // still means the old value and excluded.channel the new one.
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
          {ch, channel / 1000, channel % 1000, iccid, now_ms, server}, nullptr, e);
}

// The LEFT JOINs keep cards that are in no slot or whose server has no row; their joined columns
// are NULL. card_row_json reads these columns by position, so a column added anywhere but at the
// end shifts its indexes.
const char CARD_COLUMNS[] =
    "SELECT c.iccid, c.imsi, c.atr, c.first_seen, c.last_seen, c.channel, c.server, "
    "c.prev_channel, c.prev_server, c.moved_at, s.api, s.last_seen, sl.state, sl.updated "
    "FROM cards c LEFT JOIN servers s ON s.name = c.server "
    "LEFT JOIN slots sl ON sl.channel = c.channel";

// Times that may be missing because of a join are given as null here, not as the -1 of num().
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

// Adds history, counters and results to a card's JSON. All three queries run before *card is
// touched, so a failure leaves it as it was.
bool card_details(RegistryEngine &db, const DbParam &iccid, nlohmann::json *card, std::string *e) {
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
  // A card without a counters row has had nothing counted, and the answer shows zeros instead of
  // leaving the field out.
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

// Runs the statements of one write without opening a transaction; Writer::commit puts BEGIN and
// COMMIT around it, which keeps the writes of several statements whole.
bool run_registry_write(RegistryEngine &db, RegistryWrite kind, const std::vector<DbParam> &a,
                        std::string *e) {
  // Indexed by the value of the enum, so the entries must stand in the enum's order. The assertion
  // below catches a missing entry but not two that are swapped. The check of the count keeps the
  // a[i] of the cases in range.
  static const size_t ARITY[] = {4, 4, 2, 6, 2, 7, 5, 2, 9, 7};
  static_assert(sizeof ARITY / sizeof ARITY[0] == static_cast<size_t>(RegistryWrite::Kinds));
  if (kind >= RegistryWrite::Kinds || a.size() != ARITY[static_cast<size_t>(kind)]) {
    *e = "a write the writer does not know (kind " + std::to_string(static_cast<int>(kind)) + ")";
    return false;
  }
  switch (kind) {
    case RegistryWrite::BoardSeen:
      // The third argument serves as both first_seen and last_seen of a new board; for a known one
      // first_seen is left alone.
      return db.run(
                 "INSERT INTO boards (board, address, first_seen, last_seen, server) "
                 "VALUES ($1, $2, $3, $3, $4) ON CONFLICT (board) DO UPDATE SET "
                 "address = excluded.address, last_seen = excluded.last_seen, "
                 "server = excluded.server",
                 a, nullptr, e) &&
             db.run("UPDATE servers SET last_seen = $1 WHERE name = $2", {a[2], a[3]}, nullptr, e);
    case RegistryWrite::SlotState: {
      // The iccid is NULL only for a new row. On conflict it is not among the columns set, so a
      // change of state does not take the card out of its slot.
      const int64_t ch = int_of(a[0]);
      // A server serving a board another one served takes over its rows.
      return db.run(
                 "INSERT INTO slots (channel, board, slot, state, iccid, updated, server) "
                 "VALUES ($1, $2, $3, $4, NULL, $5, $6) ON CONFLICT (channel) DO UPDATE SET "
                 "state = excluded.state, updated = excluded.updated, server = excluded.server",
                 {ch, ch / 1000, ch % 1000, a[1], a[2], a[3]}, nullptr, e) &&
             db.run("UPDATE cards SET server = $1 WHERE channel = $2 AND server <> $1", {a[3], ch},
                    nullptr, e);
    }
    case RegistryWrite::CardSeenAgain:
      return db.run("UPDATE cards SET last_seen = $2 WHERE iccid = $1", a, nullptr, e);
    case RegistryWrite::CardSeen:
      return card_seen(db, a, e);
    case RegistryWrite::SlotEmptied:
      // The arguments are the time, then the channel. The history row comes first because the
      // second statement clears the channel it is selected by.
      return db.run(
                 "INSERT INTO card_history (iccid, at_ms, event, channel, server, from_channel, "
                 "from_server) SELECT iccid, CAST($1 AS BIGINT), 'removed', NULL, NULL, "
                 "channel, server FROM cards WHERE channel = $2",
                 a, nullptr, e) &&
             db.run(
                 "UPDATE cards SET prev_channel = channel, prev_server = server, moved_at = $1, "
                 "channel = NULL, server = NULL WHERE channel = $2",
                 a, nullptr, e) &&
             db.run("UPDATE slots SET iccid = NULL, updated = $1 WHERE channel = $2", a, nullptr,
                    e);
    case RegistryWrite::JobResult:
      return db.run(
          "INSERT INTO job_results (iccid, job, outcome, detail, started, finished, "
          "server) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (iccid, job) DO "
          "UPDATE SET outcome = excluded.outcome, detail = excluded.detail, "
          "started = excluded.started, finished = excluded.finished, "
          "server = excluded.server",
          a, nullptr, e);
    case RegistryWrite::Count:
      // The arguments are increments, not totals: 5 stored resets and a 2 sent make 7. Running the
      // write twice would count twice, which the sequence check in Writer::commit prevents.
      return db.run(
          "INSERT INTO card_counters (iccid, resets, timeouts, bad_digests, sw_errors) "
          "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (iccid) DO UPDATE SET "
          "resets = card_counters.resets + excluded.resets, "
          "timeouts = card_counters.timeouts + excluded.timeouts, "
          "bad_digests = card_counters.bad_digests + excluded.bad_digests, "
          "sw_errors = card_counters.sw_errors + excluded.sw_errors",
          a, nullptr, e);
    case RegistryWrite::LeaseGone:
      return db.run("DELETE FROM leases WHERE server = $1 AND card = $2", a, nullptr, e);
    case RegistryWrite::LeasePut:
      return db.run(
          "INSERT INTO leases (server, card, holder, granted, expires, maintenance, "
          "suspended_holder, suspended_granted, suspended_left) VALUES ($1, $2, $3, $4, $5, $6, "
          "$7, $8, $9) ON CONFLICT (server, card) DO UPDATE SET holder = excluded.holder, "
          "granted = excluded.granted, expires = excluded.expires, "
          "maintenance = excluded.maintenance, suspended_holder = excluded.suspended_holder, "
          "suspended_granted = excluded.suspended_granted, "
          "suspended_left = excluded.suspended_left",
          a, nullptr, e);
    case RegistryWrite::Audit:
      // A plain INSERT with no conflict clause, so a repeat would add a second row; this too
      // relies on the sequence check.
      return db.run(
          "INSERT INTO audit (server, at_ms, who, action, card, status, detail) VALUES ($1, $2, "
          "$3, $4, $5, $6, $7)",
          a, nullptr, e);
    case RegistryWrite::Kinds:
      break;
  }
  return false;
}

// Answers one read as JSON. A wrong number of arguments breaks out of the switch and ends in the
// same error as an unknown kind.
bool run_registry_read(RegistryEngine &db, RegistryRead kind, const std::vector<DbParam> &a,
                       nlohmann::json *out, std::string *e) {
  std::vector<DbRow> rows;
  switch (kind) {
    case RegistryRead::Card:
      if (a.size() != 1) break;
      if (!db.run(std::string(CARD_COLUMNS) + " WHERE c.iccid = $1", a, &rows, e)) return false;
      // An unknown card is not an error: the read succeeds and its answer is JSON null.
      if (rows.empty()) return *out = nullptr, true;
      *out = card_row_json(rows[0]);
      return card_details(db, a[0], out, e);
    case RegistryRead::Cards:
      if (!db.run(std::string(CARD_COLUMNS) + " ORDER BY c.iccid", {}, &rows, e)) return false;
      *out = nlohmann::json::array();
      for (const DbRow &row : rows) out->push_back(card_row_json(row));
      return true;
    case RegistryRead::Leases:
      if (a.size() != 1) break;
      if (!db.run("SELECT card, holder, granted, expires, maintenance, suspended_holder, "
                  "suspended_granted, suspended_left FROM leases WHERE server = $1",
                  a, &rows, e))
        return false;
      *out = nlohmann::json::array();
      for (const DbRow &row : rows) {
        // Each lease is an array in the order of the SELECT's columns, with numbers left as text
        // and NULL as null. Whoever reads it depends on that order.
        nlohmann::json r = nlohmann::json::array();
        for (const auto &v : row) r.push_back(text_or_null(v));
        out->push_back(std::move(r));
      }
      return true;
    case RegistryRead::Kinds:
      break;
  }
  *e = "a read the writer does not know";
  return false;
}

namespace {

// The handler does nothing but set this flag, since little else is allowed in a signal handler;
// Writer::run looks at it after each poll.
volatile sig_atomic_t server_gone = 0;

void on_server_gone(int) { server_gone = 1; }

// The id numbers a write for the sequence check and ties a read to its answer. The kind is the raw
// byte from the frame, checked only when the message is run.
struct Message {
  bool read = false;
  uint8_t kind = 0;
  uint64_t id = 0;
  std::vector<DbParam> args;
};

// The writer's state: its connection, what it was sent and has not done.
class Writer {
 public:
  Writer(int fd, std::string db, pid_t server, std::string name, int64_t boot)
      : fd_(fd), db_(std::move(db)), server_(server), name_(std::move(name)), boot_(boot) {}
  [[noreturn]] void run();

 private:
  void receive();
  void work();
  bool connected();
  void commit_batch(size_t n);
  DbFault commit(size_t from, size_t n, std::string *error);
  void answer(const Message &m, bool ok, const std::string &text);
  void state(bool writable, const std::string &error);
  void failing(const std::string &error);
  void send(const std::string &frame);

  int fd_;
  std::string db_;
  pid_t server_;
  // Together with boot_ this tells one run of the server from the next: numbers stored under
  // another boot do not count as done.
  std::string name_;
  int64_t boot_;
  std::unique_ptr<RegistryEngine> engine_;
  // broken_ asks for a reconnect before the next statement, writable_ is what the server was last
  // told, and eof_ makes run() finish up and exit.
  bool broken_ = false, writable_ = true, eof_ = false;
  std::string why_;
  // Bytes received that do not yet make a whole frame.
  std::string in_;
  std::deque<Message> inbox_;
  int64_t retry_at_ms_ = 0, backoff_ms_ = 0;
};

// Loops because a stream socket may take only part of a frame, and half a frame would leave the
// server unable to find the next one.
void Writer::send(const std::string &frame) {
  size_t at = 0;
  while (at < frame.size()) {
    ssize_t n = ::send(fd_, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;  // the server is gone: nobody to tell
      return;
    }
    at += static_cast<size_t>(n);
  }
}

void Writer::state(bool writable, const std::string &error) {
  // Only changes are sent. The writer starts as writable with no error, so a first commit that
  // succeeds sends no state frame.
  if (writable == writable_ && error == why_) return;
  writable_ = writable;
  why_ = error;
  send(FrameOut(FRAME_STATE).u8(writable ? 1 : 0).str(error).done());
}

void Writer::failing(const std::string &error) {
  state(false, error);
  // The waits grow as 100, 300, 700, 1500 and then stay at 2000 ms, until a committed batch sets
  // backoff_ms_ to 0 again.
  backoff_ms_ = std::min<int64_t>(2000, backoff_ms_ * 2 + 100);
  retry_at_ms_ = tools::mono_ms() + backoff_ms_;
}

void Writer::answer(const Message &m, bool ok, const std::string &text) {
  send(FrameOut(FRAME_ANSWER).u64(m.id).u8(ok ? 1 : 0).str(text).done());
}

// Takes everything the socket has without blocking, then queues each whole frame.
void Writer::receive() {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Running out of data is the normal way out of the loop; an orderly close or any other error
    // means the server's end is gone.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) eof_ = true;
    break;
  }
  size_t at = 0;
  uint8_t type;
  const char *body;
  size_t len;
  while (next_frame(in_, &at, &type, &body, &len)) {
    FrameIn f(body, len);
    Message m;
    m.read = type == FRAME_READ;
    m.id = f.u64();
    m.kind = f.u8();
    m.args = f.params();
    if (f.ok() && (type == FRAME_WRITE || m.read)) inbox_.push_back(std::move(m));
  }
  // Done only after the loop, because body points into in_ while frames are being read. The start
  // of an unfinished frame stays.
  in_.erase(0, at);
}

// Opens the database on first use and reconnects after a break. Any failure goes through
// failing(), which sets the next retry and tells the server.
bool Writer::connected() {
  std::string e;
  if (!engine_) {
    engine_ = is_postgres_url(db_) ? open_postgres_engine(db_, &e) : open_sqlite_engine(db_, &e);
    if (!engine_) return failing(e), false;
    broken_ = false;
  }
  if (broken_) {
    if (!engine_->reconnect(&e)) return failing(e), false;
    broken_ = false;
  }
  return true;
}

// The fault of a failed commit, taken before the rollback has its own.
// Writes of this server's run that a writer before committed are skipped;
// the last one's number goes in with the rest.
DbFault Writer::commit(size_t from, size_t n, std::string *error) {
  // Without BEGIN no statement may run, as each would then commit by itself.
  if (!engine_->script("BEGIN", error)) return engine_->fault();
  std::vector<DbRow> rows;
  bool ok = engine_->run("SELECT seq FROM registry_writes WHERE server = $1 AND boot = $2",
                         {name_, boot_}, &rows, error);
  // No row for this server and boot gives 0, so every write numbered from 1 up is run. With 7
  // stored, a batch of 6 to 9 runs only 8 and 9.
  const uint64_t done = ok && !rows.empty() ? static_cast<uint64_t>(num(rows[0][0], 0)) : 0;
  for (size_t i = from; ok && i < from + n; ++i)
    if (inbox_[i].id > done)
      ok = run_registry_write(*engine_, static_cast<RegistryWrite>(inbox_[i].kind), inbox_[i].args,
                              error);
  // The number commits in the same transaction as the writes. If the connection is lost during
  // COMMIT, the stored number tells on the retry whether the batch took effect.
  ok = ok && engine_->run(
                 "INSERT INTO registry_writes (server, boot, seq) VALUES ($1, $2, $3) "
                 "ON CONFLICT (server) DO UPDATE SET boot = excluded.boot, seq = excluded.seq",
                 {name_, boot_, static_cast<int64_t>(inbox_[from + n - 1].id)}, nullptr, error);
  if (ok && engine_->script("COMMIT", error)) return DbFault::None;
  DbFault fault = engine_->fault();
  std::string ignored;
  engine_->script("ROLLBACK", &ignored);
  return fault;
}

// The first n messages, all writes, in one transaction; a batch one of
// whose statements is wrong goes write by write, so that one bad write
// costs only itself.
void Writer::commit_batch(size_t n) {
  std::string e;
  DbFault fault = commit(0, n, &e);
  // done counts the messages finished with, from the front of the queue, including those whose own
  // statement was wrong.
  size_t done = fault == DbFault::None ? n : 0;
  std::vector<std::string> failed;
  if (fault == DbFault::Statement) {
    // The batch was rolled back as a whole, so it starts again from the first write. If write 3 of
    // 5 is wrong, four are committed, one is reported and done is 5. A fault other than a wrong
    // statement stops the loop, with done at the write that met it.
    for (fault = DbFault::None; done < n; ++done) {
      std::string one;
      DbFault f = commit(done, 1, &one);
      if (f == DbFault::Statement) {
        failed.push_back(one);
      } else if (f != DbFault::None) {
        fault = f;
        e = one;
        break;
      }
    }
  }
  // Writable again said before the acknowledgement: whoever waits for the
  // writes to commit finds it so.
  if (fault == DbFault::None) {
    backoff_ms_ = 0;
    state(true, "");
  }
  if (done) {
    // The acknowledgement gives a count, not ids, so it stands for the oldest writes not yet
    // acknowledged. The time and the texts of the failed ones follow.
    FrameOut ack(FRAME_ACK);
    ack.u32(static_cast<uint32_t>(done))
        .u64(static_cast<uint64_t>(tools::mono_us()))
        .u32(static_cast<uint32_t>(failed.size()));
    for (const std::string &f : failed) ack.str(f);
    send(ack.done());
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<long>(done));
  }
  if (fault != DbFault::None) {
    // The rest is not acknowledged: all of it again when the database is back.
    broken_ = fault == DbFault::Broken;
    failing(e);
  }
}

void Writer::work() {
  // A read while the database cannot be written is answered at once: it
  // cannot be read either.
  if (!writable_) {
    // Reads are taken out from between the waiting writes, which keep their order.
    for (auto it = inbox_.begin(); it != inbox_.end();) {
      if (!it->read) {
        ++it;
        continue;
      }
      answer(*it, false, why_);
      it = inbox_.erase(it);
    }
  }
  // The conditions are tested in this order so that connected() is not tried before the retry time
  // or with nothing to do.
  while (!inbox_.empty() && tools::mono_ms() >= retry_at_ms_ && connected()) {
    if (inbox_.front().read) {
      nlohmann::json out;
      std::string e;
      const Message &m = inbox_.front();
      bool ok = run_registry_read(*engine_, static_cast<RegistryRead>(m.kind), m.args, &out, &e);
      if (!ok && engine_->fault() == DbFault::Broken) broken_ = true;
      answer(m, ok, ok ? out.dump() : e);
      // Only now may the message go, for m refers to the front of the queue.
      inbox_.pop_front();
      continue;
    }
    // A batch ends at the first read, so a read sees the writes sent before it. The queue W W R W
    // runs as a batch of two, the read, then a batch of one. The front is a write here, so n is at
    // least 1.
    size_t n = 0;
    while (n < inbox_.size() && n < REGISTRY_BATCH_MAX && !inbox_[n].read) ++n;
    commit_batch(n);
    if (!writable_) break;
  }
}

void Writer::run() {
  for (;;) {
    // Even when idle the loop wakes once a second to compare its parent with the server. With
    // messages waiting it sleeps until the retry time, at most a second at a go.
    int timeout = 1000;
    if (!inbox_.empty())
      timeout = static_cast<int>(std::clamp<int64_t>(retry_at_ms_ - tools::mono_ms(), 0, 1000));
    struct pollfd p = {fd_, POLLIN, 0};
    poll(&p, 1, timeout);
    receive();
    // The server's end closed, or the server gone while its socket lives on
    // elsewhere: what came is committed if it can be now, then the end.
    if (server_gone || getppid() != server_) eof_ = true;
    if (!eof_) {
      work();
      continue;
    }
    // All that is left in the socket (a write that found it closed saw the
    // end before the last of what came), once, then the end.
    do {
      receive();
      // Clears the backoff, as there is no later time to wait for.
      retry_at_ms_ = 0;
      work();
    } while (!inbox_.empty() && writable_);
    // Ends at once, without running exit handlers or flushing stdio buffers. Writes still queued
    // because the database failed were not acknowledged.
    _exit(0);
  }
}

}  // namespace

void registry_writer_main(int fd, const std::string &db, pid_t server, const std::string &name,
                          int64_t boot) {
  // A signal to the server's process group (a terminal's ^C) is the
  // server's to act on: the writer ends when the server does.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR2, on_server_gone);
  // The signal mask is inherited from the parent; with SIGUSR2 blocked in it, the handler would
  // not run.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGUSR2);
  // Asked after prctl, not before: a server that died earlier sends no death signal, but by now
  // the parent has changed.
  if (getppid() != server) _exit(0);
  prctl(PR_SET_NAME, "tav_registry");
  Writer(fd, db, server, name, boot).run();
}

}  // namespace tav
