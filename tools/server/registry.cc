#include "tools/server/registry.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "tools/mono_clock.h"
#include "tools/server/registry_writer.h"
#include "tools/server/server.h"

namespace tav {

extern const char *const REGISTRY_SCHEMA[];
extern const size_t REGISTRY_SCHEMA_VERSIONS;

namespace {

int64_t num(const std::optional<std::string> &v, int64_t none = -1) {
  if (!v) return none;
  return strtoll(v->c_str(), nullptr, 10);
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
  std::unique_ptr<Registry> r;
  {
    // Opened, migrated and read here, so that a database that cannot be
    // used ends the start with its reason; closed before the fork: no
    // connection may cross it.
    std::unique_ptr<RegistryEngine> engine =
        is_postgres_url(db) ? open_postgres_engine(db, error) : open_sqlite_engine(db, error);
    if (!engine) return nullptr;
    std::string e;
    if (!migrate_registry(*engine, &e)) {
      *error = redact_db(db) + ": " + e;
      return nullptr;
    }
    r.reset(new Registry(db, engine->name(), server, api));
    if (!r->load(*engine, error)) return nullptr;
  }
  if (!r->spawn()) {
    *error = std::string("cannot start the registry's writer: ") + strerror(errno);
    return nullptr;
  }
  return r;
}

Registry::Registry(std::string db, std::string engine, std::string server, std::string api)
    : db_(std::move(db)), server_(std::move(server)), api_(std::move(api)) {
  stats_.engine = std::move(engine);
  std::random_device rd;
  boot_ = static_cast<int64_t>((static_cast<uint64_t>(rd()) << 31) ^ rd());
}

Registry::~Registry() {
  detach();
  // Its end closed, the writer commits what it has and ends.
  sock_.reset();
  reap(true);
}

// Where every card is, and this server's row, before the first write.
bool Registry::load(RegistryEngine &db, std::string *error) {
  std::vector<DbRow> rows, slots;
  int64_t now = epoch_ms();
  if (!db.run("INSERT INTO servers (name, api, started, last_seen) VALUES ($1, $2, $3, $3) "
              "ON CONFLICT (name) DO UPDATE SET api = excluded.api, started = excluded.started, "
              "last_seen = excluded.last_seen",
              {server_, api_, now}, nullptr, error) ||
      !db.run("SELECT iccid, imsi, channel, server, atr FROM cards", {}, &rows, error) ||
      !db.run("SELECT channel, iccid FROM slots WHERE iccid IS NOT NULL", {}, &slots, error))
    return false;
  for (const DbRow &r : rows)
    cards_[r[0].value_or("")] =
        CardPlace{r[1].value_or(""), r[4].value_or(""), num(r[2]), r[3].value_or("")};
  for (const DbRow &s : slots) slot_cards_[static_cast<uint32_t>(num(s[0]))] = s[1].value_or("");
  return true;
}

// A writer process on a new socket pair, sent everything not yet
// acknowledged or answered, in the order it was queued.
bool Registry::spawn() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  fflush(nullptr);  // nothing buffered is written twice
  const pid_t server = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  if (pid == 0) {
    // Only its socket and the standard streams: no listening socket, no
    // port, no database connection of the server's lives on in the writer.
    if (sv[1] != 3 && dup2(sv[1], 3) < 0) _exit(1);
    close_range(4, ~0U, 0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      if (null > 2) close(null);
    }
    fcntl(3, F_SETFD, 0);
    registry_writer_main(3, db_, server, server_, boot_);
  }
  close(sv[1]);
  sock_.reset(sv[0]);
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  writer_ = pid;
  stats_.writer_pid = pid;
  spawned_ms_ = tools::mono_ms();
  in_.clear();
  out_.clear();
  // The writes and reads in flight, merged back in their order.
  auto r = reads_.begin();
  for (const Sent &w : writes_) {
    for (; r != reads_.end() && r->first < w.seq; ++r) out_ += r->second.frame;
    out_ += w.frame;
  }
  for (; r != reads_.end(); ++r) out_ += r->second.frame;
  watch();
  flush();
  return true;
}

void Registry::reap(bool wait) {
  if (writer_ > 0) ended_.push_back(writer_), writer_ = -1;
  for (auto it = ended_.begin(); it != ended_.end();) {
    int st;
    pid_t got = waitpid(*it, &st, WNOHANG);
    // A writer whose socket closed is ending; one that will not (stopped,
    // or stuck in the database) after 2 s is ended.
    for (int64_t end = tools::mono_ms() + 2000; wait && got == 0;) {
      if (tools::mono_ms() >= end) kill(*it, SIGKILL), end = INT64_MAX;
      usleep(1000);
      got = waitpid(*it, &st, WNOHANG);
    }
    it = got == 0 ? it + 1 : ended_.erase(it);
  }
}

// The writer's socket closed: it died (or was killed). Said each time, with
// how; another takes over at once, or a second after the last one started
// when they die one after the other.
void Registry::writer_gone() {
  pid_t pid = writer_;
  if (loop_ && watched_fd_ >= 0) loop_->unwatch(watched_fd_);
  watched_fd_ = -1;
  sock_.reset();
  int st = 0;
  pid_t got = waitpid(pid, &st, 0);
  writer_ = -1;
  stats_.writer_pid = -1;
  ++stats_.writer_restarts;
  std::string how = "ended";
  if (got == pid && WIFSIGNALED(st)) {
    const char *sig = sigabbrev_np(WTERMSIG(st));
    how = "was killed by " + (sig ? "SIG" + std::string(sig) : std::to_string(WTERMSIG(st)));
  } else if (got == pid && WEXITSTATUS(st) != 0) {
    how = "ended with status " + std::to_string(WEXITSTATUS(st));
  }
  if (got != pid) ended_.push_back(pid);
  server_log("registry: the writer (pid %d) %s; a new one takes the %zu writes not acknowledged",
             static_cast<int>(pid), how.c_str(), writes_.size());
  respawn_at_ms_ = std::max(tools::mono_ms(), spawned_ms_ + 1000);
  respawn();
}

void Registry::respawn() {
  respawn_timer_ = 0;
  if (sock_) return;
  int64_t now = tools::mono_ms();
  if (now >= respawn_at_ms_) {
    if (spawn()) return;
    server_log("registry: cannot start a writer: %s", strerror(errno));
    respawn_at_ms_ = now + 1000;
  }
  if (loop_) respawn_timer_ = loop_->after(respawn_at_ms_ - now, [this] { respawn(); });
}

void Registry::attach(tools::Loop &loop) {
  loop_ = &loop;
  watch();
  if (!sock_) respawn();
}

void Registry::detach() {
  if (!loop_) return;
  if (flush_timer_) loop_->cancel(flush_timer_);
  if (respawn_timer_) loop_->cancel(respawn_timer_);
  flush_timer_ = respawn_timer_ = 0;
  if (watched_fd_ >= 0) loop_->unwatch(watched_fd_);
  watched_fd_ = -1;
  loop_ = nullptr;
}

// The loop watches the socket for what the writer says, and for room while
// some of what is queued waits for it.
void Registry::watch() {
  if (!loop_) return;
  short want = out_.empty() ? POLLIN : POLLIN | POLLOUT;
  if (watched_fd_ >= 0 && watched_fd_ != sock_.get()) loop_->unwatch(watched_fd_), watched_fd_ = -1;
  if (!sock_) return;
  if (watched_fd_ == sock_.get() && watched_ == want) return;
  watched_fd_ = sock_.get();
  watched_ = want;
  loop_->watch(watched_fd_, want, [this](short revents) { serve(revents); });
}

void Registry::flush() {
  if (!sock_ || out_.empty()) return;
  size_t at = 0;
  while (at < out_.size()) {
    ssize_t n = ::send(sock_.get(), out_.data() + at, out_.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // full: the rest when there is room; gone: seen as the socket closes
  }
  out_.erase(0, at);
  watch();
}

void Registry::send(const std::string &frame) {
  if (!sock_) return;  // in flight: the next writer is sent it
  out_ += frame;
  if (!loop_) return flush();
  // Once per turn of the loop, whatever the turn queued.
  if (!flush_timer_ && watched_ == POLLIN)
    flush_timer_ = loop_->after(0, [this] {
      flush_timer_ = 0;
      flush();
    });
}

void Registry::serve(short revents) {
  if (revents & POLLOUT) flush();
  if (revents & (POLLIN | POLLHUP | POLLERR)) receive();
}

void Registry::deliver() {
  if (!sock_) respawn();
  flush();
  receive();
  give_answers();
}

void Registry::give_answers() {
  if (hold_answers_) return;
  std::vector<Answer> held;
  held.swap(held_);
  for (Answer &a : held) {
    if (!a.ok) {
      a.done(false, nullptr, a.text);
      continue;
    }
    a.done(true, nlohmann::json::parse(a.text, nullptr, false), "");
  }
}

void Registry::receive() {
  if (!sock_) return;
  char buf[65536];
  bool gone = false;
  for (;;) {
    ssize_t n = recv(sock_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    gone = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  size_t at = 0;
  uint8_t type;
  const char *body;
  size_t len;
  while (next_frame(in_, &at, &type, &body, &len)) take(type, body, len);
  in_.erase(0, at);
  if (gone) writer_gone();
  if (loop_) give_answers();
}

void Registry::take(uint8_t type, const char *body, size_t len) {
  FrameIn f(body, len);
  if (type == FRAME_ACK) {
    size_t done = std::min<size_t>(f.u32(), writes_.size());
    // When it committed, on the clock all processes share.
    const int64_t now = static_cast<int64_t>(f.u64());
    uint32_t failed = f.u32();
    for (uint32_t i = 0; i < failed && f.ok(); ++i)
      server_log("registry: a write failed and is dropped: %s", f.str().c_str());
    for (size_t i = 0; i < done; ++i) {
      int64_t took = now - writes_[i].queued_us;
      sum_event_to_commit_us_ += took;
      stats_.last_event_to_commit_us = took;
      stats_.max_event_to_commit_us = std::max(stats_.max_event_to_commit_us, took);
    }
    writes_.erase(writes_.begin(), writes_.begin() + static_cast<long>(done));
    stats_.failed += failed;
    stats_.committed += done - std::min<size_t>(failed, done);
    if (stats_.committed)
      stats_.avg_event_to_commit_us =
          static_cast<double>(sum_event_to_commit_us_) / static_cast<double>(stats_.committed);
    ++stats_.transactions;
  } else if (type == FRAME_STATE) {
    bool ok = f.u8() != 0;
    set_writable(ok, f.str());
  } else if (type == FRAME_ANSWER) {
    uint64_t id = f.u64();
    bool ok = f.u8() != 0;
    std::string text = f.str();
    auto it = reads_.find(id);
    if (it == reads_.end()) return;
    held_.push_back(Answer{std::move(it->second.done), ok, std::move(text)});
    reads_.erase(it);
  }
}

void Registry::queue(RegistryWrite kind, std::vector<DbParam> args) {
  if (writes_.size() >= REGISTRY_BACKLOG_MAX) {
    ++stats_.dropped;
    if (!full_said_)
      server_log(
          "registry: %zu writes wait for the database, the most kept: newer ones are "
          "dropped until it is back",
          REGISTRY_BACKLOG_MAX);
    full_said_ = true;
    return;
  }
  const uint64_t seq = ++seq_;
  std::string frame =
      FrameOut(FRAME_WRITE).u64(seq).u8(static_cast<uint8_t>(kind)).params(args).done();
  send(frame);
  writes_.push_back(Sent{seq, std::move(frame), tools::mono_us()});
}

void Registry::read(RegistryRead kind, std::vector<DbParam> args, ReadDone done) {
  uint64_t id = ++seq_;
  std::string frame =
      FrameOut(FRAME_READ).u64(id).u8(static_cast<uint8_t>(kind)).params(args).done();
  send(frame);
  reads_.emplace(id, Waiting{std::move(frame), std::move(done)});
}

bool Registry::pump_until(const std::function<bool()> &done, int64_t ms) {
  int64_t end = tools::mono_ms() + ms;
  for (;;) {
    if (done()) return true;
    int64_t now = tools::mono_ms();
    if (now >= end) return false;
    if (!sock_) respawn();
    if (!sock_) {
      usleep(10000);
      continue;
    }
    struct pollfd p = {sock_.get(), static_cast<short>(out_.empty() ? POLLIN : POLLIN | POLLOUT),
                       0};
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(end - now, 100))) > 0) {
      if (p.revents & POLLOUT) flush();
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) receive();
    }
  }
}

void Registry::board_seen(uint32_t board, const std::string &address, int64_t now_ms) {
  queue(RegistryWrite::BoardSeen, {int64_t{board}, address, now_ms, server_});
}

void Registry::slot_state(uint32_t channel, const std::string &state, int64_t now_ms) {
  queue(RegistryWrite::SlotState, {int64_t{channel}, state, now_ms, server_});
  for (auto &[iccid, place] : cards_)
    if (place.channel == channel) place.server = server_;
}

void Registry::card_seen(uint32_t channel, const std::string &iccid, const std::string &imsi,
                         const std::string &atr, int64_t now_ms) {
  if (const CardPlace *c = card(iccid); c && c->channel == channel && c->server == server_ &&
                                        c->imsi == imsi && c->atr == atr &&
                                        slot_card(channel) == iccid) {
    // Where it was, as it was: only seen again.
    return queue(RegistryWrite::CardSeenAgain, {iccid, now_ms});
  }
  queue(RegistryWrite::CardSeen, {iccid, imsi, atr, now_ms, int64_t{channel}, server_});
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
  queue(RegistryWrite::SlotEmptied, {now_ms, int64_t{channel}});
}

void Registry::job_result(const std::string &iccid, const std::string &job,
                          const std::string &outcome, const std::string &detail, int64_t started_ms,
                          int64_t finished_ms) {
  queue(RegistryWrite::JobResult, {iccid, job, outcome, detail, started_ms, finished_ms, server_});
}

void Registry::count(const std::string &iccid, const CardCounts &d) {
  queue(RegistryWrite::Count, {iccid, d.resets, d.timeouts, d.bad_digests, d.sw_errors});
}

const CardPlace *Registry::card(const std::string &iccid) const {
  auto it = cards_.find(iccid);
  return it == cards_.end() ? nullptr : &it->second;
}

std::string Registry::slot_card(uint32_t channel) const {
  auto it = slot_cards_.find(channel);
  return it == slot_cards_.end() ? "" : it->second;
}

void Registry::read_card(const std::string &iccid, ReadDone done) {
  read(RegistryRead::Card, {iccid}, std::move(done));
}

void Registry::read_cards(ReadDone done) { read(RegistryRead::Cards, {}, std::move(done)); }

bool Registry::drain(int64_t ms) {
  // Answers that come meanwhile wait for deliver(): nothing is called back
  // from in here.
  bool held = hold_answers_;
  hold_answers_ = true;
  bool ok = pump_until([&] { return writes_.empty(); }, ms);
  hold_answers_ = held;
  return ok;
}

RegistryStats Registry::stats() const {
  RegistryStats s = stats_;
  s.backlog = writes_.size();
  return s;
}

void Registry::set_writable(bool ok, const std::string &error) {
  if (ok && !stats_.writable)
    server_log("registry: %s writable again, %zu waiting writes go in now", stats_.engine.c_str(),
               writes_.size());
  if (!ok && stats_.writable)
    server_log("registry: cannot write: %s; writes wait in memory (at most %zu) until it can",
               error.c_str(), REGISTRY_BACKLOG_MAX);
  if (ok) full_said_ = false;
  stats_.writable = ok;
  stats_.error = ok ? "" : error;
}

}  // namespace tav
