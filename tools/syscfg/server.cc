// The store server: its values, its file and its socket (server.h).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/fd.h"
#include "tools/loop.h"
#include "tools/mono_clock.h"
#include "tools/syscfg/server.h"
#include "tools/syscfg/store.h"

namespace syscfg {

using tools::Fd;
namespace {

constexpr int SYNC_DELAY_MS = 150;  // an unsynced change reaches the disk within this

void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char *fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
  line[len++] = '\n';
  ssize_t ignored = write(2, "syscfgd: ", 9);
  ignored = write(2, line, len);
  (void)ignored;
}

// "user NAME (uid N)", or "uid N" for a user without a name.
std::string user_name(uid_t uid) {
  char buf[1024];
  passwd pw, *found = nullptr;
  std::string id = "uid " + std::to_string(uid);
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    return "user " + std::string(found->pw_name) + " (" + id + ")";
  return id;
}

std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p of dir.
bool make_dirs(const std::string &dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string parent = dir_of(dir);
  if (parent != dir && !make_dirs(parent)) return false;
  return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Who holds the lock on the file open as fd: the process from
// /proc/locks and its user, else the file's owner.
std::string holder_of(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "another process";
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
    std::istringstream in(line);
    std::string n, kind, mode, rw, pid, dev_ino;
    if (!(in >> n >> kind >> mode >> rw >> pid >> dev_ino)) continue;
    size_t colon = dev_ino.rfind(':');
    if (kind != "FLOCK" || colon == std::string::npos ||
        dev_ino.substr(colon + 1) != std::to_string(st.st_ino))
      continue;
    std::ifstream status("/proc/" + pid + "/status");
    std::string field;
    while (std::getline(status, field)) {
      if (field.rfind("Uid:", 0) != 0) continue;
      uid_t uid = static_cast<uid_t>(strtoul(field.c_str() + 4, nullptr, 10));
      return "process " + pid + " of " + user_name(uid);
    }
    return "process " + pid;
  }
  return "another process (the file belongs to " + user_name(st.st_uid) + ")";
}

mode_t current_umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

bool fsync_path(const std::string &path, int flags) {
  Fd fd(open(path.c_str(), flags | O_RDONLY | O_CLOEXEC));
  return fd && fsync(fd.get()) == 0;
}

}  // namespace

LockFile::~LockFile() {
  if (fd_) unlink(path_.c_str());  // still held: nobody else can be using it
}

bool LockFile::take(const std::string &path) {
  // A holder that stops removes the file after another process opened it:
  // a lock on a file no longer at the path is taken again on the new one.
  for (int tries = 0; tries < 10; tries++) {
    Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) {
      int err = errno;
      struct stat st;
      if (err == EACCES && stat(path.c_str(), &st) == 0)
        logf("cannot open %s: %s (it belongs to %s)", path.c_str(), strerror(err),
             user_name(st.st_uid).c_str());
      else
        logf("cannot open %s: %s", path.c_str(), strerror(err));
      return false;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      logf("another syscfgd holds %s: %s", path.c_str(), holder_of(fd.get()).c_str());
      return false;
    }
    struct stat held, now;
    if (fstat(fd.get(), &held) == 0 && stat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev) {
      path_ = path;
      fd_ = std::move(fd);
      return true;
    }
  }
  logf("cannot lock %s: it keeps being replaced", path.c_str());
  return false;
}

Server::Server(ServerOptions options) : opt_(std::move(options)) {
  tmp_path_ = opt_.store_path + ".tmp";
  dir_path_ = dir_of(opt_.store_path);
}

bool Server::load() {
  if (!make_dirs(dir_path_)) {
    logf("cannot create %s: %s", dir_path_.c_str(), strerror(errno));
    return false;
  }
  if (!store_lock_.take(opt_.store_path + ".lock")) return false;
  unlink(tmp_path_.c_str());  // left by a crash in the middle of a write

  bool have_file = false;
  auto read_into = [&](const std::string &path, bool keep_existing, bool *exists) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT && exists) return true;
      logf("cannot read %s: %s", path.c_str(), strerror(errno));
      return false;
    }
    if (exists) *exists = true;
    std::string text;
    char buf[8192];
    for (;;) {
      ssize_t n = read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        logf("cannot read %s: %s", path.c_str(), strerror(errno));
        return false;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    int skipped = 0;
    parse_values(text, &values_, keep_existing, &skipped);
    if (skipped) logf("%s: %d lines that cannot be stored were skipped", path.c_str(), skipped);
    return true;
  };
  if (!read_into(opt_.store_path, false, &have_file)) return false;
  size_t held = values_.size();
  if (!opt_.defaults_path.empty() && !read_into(opt_.defaults_path, true, nullptr)) return false;
  bytes_ = 0;
  for (const auto &[key, value] : values_) bytes_ += key.size() + value.size();
  if (!have_file || values_.size() != held) {
    if (!save()) return false;
    sync();
  }
  return true;
}

bool Server::open_socket() {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (opt_.socket_path.empty() || opt_.socket_path.size() >= sizeof addr.sun_path) {
    logf("socket path '%s' does not fit a Unix socket address", opt_.socket_path.c_str());
    return false;
  }
  memcpy(addr.sun_path, opt_.socket_path.data(), opt_.socket_path.size());
  std::string dir = dir_of(opt_.socket_path);
  if (!make_dirs(dir)) {
    logf("cannot create %s: %s", dir.c_str(), strerror(errno));
    return false;
  }
  if (!socket_lock_.take(opt_.socket_path + ".lock")) return false;

  struct stat st;
  if (lstat(opt_.socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      logf("%s exists and is not a socket; not touching it", opt_.socket_path.c_str());
      return false;
    }
    Fd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe && connect(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
      logf("a store already answers on %s", opt_.socket_path.c_str());
      return false;
    }
    logf("replacing stale socket %s", opt_.socket_path.c_str());
    unlink(opt_.socket_path.c_str());
  }

  sock_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock_) {
    logf("socket: %s", strerror(errno));
    return false;
  }
  // Made unreachable to others first, whatever the umask, then given its
  // mode: a client's set is a write into the store.
  mode_t umask_was = umask(0177);
  int bound = bind(sock_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  int bind_errno = errno;
  umask(umask_was);
  if (bound != 0) {
    logf("cannot bind %s: %s", opt_.socket_path.c_str(), strerror(bind_errno));
    return false;
  }
  if (chmod(opt_.socket_path.c_str(), SOCKET_MODE) != 0)
    logf("cannot set the mode of %s: %s", opt_.socket_path.c_str(), strerror(errno));
  if (stat(opt_.socket_path.c_str(), &st) == 0) socket_inode_ = st.st_ino;
  return true;
}

bool Server::load_and_bind() { return load() && open_socket(); }

bool Server::start() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signals_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) {
    logf("signalfd: %s", strerror(errno));
    return false;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!load_and_bind()) return false;
  logf("serving %s, store %s (%zu keys)", opt_.socket_path.c_str(), opt_.store_path.c_str(),
       values_.size());
  return true;
}

// The whole file is written beside the store, synced and renamed over it:
// a reader, a crash or a power loss sees the old file or the new one, never a
// mixture.
bool Server::save() {
  appender_.reset();
  Fd fd(open(tmp_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // The new file keeps the old one's mode and owner: it may hold keys its
  // owner made readable to nobody else.
  struct stat was;
  mode_t mode = 0644 & ~current_umask();
  if (stat(opt_.store_path.c_str(), &was) == 0) {
    mode = was.st_mode & 07777;
    if (fd && geteuid() == 0 && fchown(fd.get(), was.st_uid, was.st_gid) != 0)
      logf("cannot keep the owner of %s: %s", opt_.store_path.c_str(), strerror(errno));
  }
  bool ok = fd && fchmod(fd.get(), mode) == 0 && write_all(fd.get(), format_values(values_)) &&
            fsync(fd.get()) == 0;
  if (fd && close(fd.release()) != 0) ok = false;
  if (ok) ok = rename(tmp_path_.c_str(), opt_.store_path.c_str()) == 0;
  if (!ok) {
    logf("cannot write %s: %s", opt_.store_path.c_str(), strerror(errno));
    unlink(tmp_path_.c_str());
    return false;
  }
  if (!fsync_path(dir_path_, O_DIRECTORY))
    logf("cannot sync %s: %s", dir_path_.c_str(), strerror(errno));
  unsynced_ = false;
  return true;
}

// One line at the end of the file with one write: once written it is in the
// kernel's hands and survives a kill of this process, and no kill leaves a
// part of it (append_text).
bool Server::append(std::string_view key, std::string_view value) {
  if (!appender_) {
    appender_.reset(open(opt_.store_path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    struct stat st;
    char last = '\n';
    if (!appender_ || fstat(appender_.get(), &st) != 0 ||
        (st.st_size > 0 && pread(appender_.get(), &last, 1, st.st_size - 1) != 1)) {
      appender_.reset();
      logf("cannot write %s: %s", opt_.store_path.c_str(), strerror(errno));
      return false;
    }
    appended_end_ = st.st_size;
    line_open_ = last != '\n';
  }
  std::string data = append_text(key, value, static_cast<size_t>(appended_end_), line_open_);
  if (!write_all(appender_.get(), data)) {
    logf("cannot write %s: %s", opt_.store_path.c_str(), strerror(errno));
    // A part may be in (a full disk): cut it off, which needs no room,
    // rather than leave a torn line for the next start should the rewrite
    // the caller tries fail as well.
    if (ftruncate(appender_.get(), appended_end_) != 0)
      logf("cannot cut %s back: %s", opt_.store_path.c_str(), strerror(errno));
    appender_.reset();
    return false;
  }
  appended_end_ += static_cast<off_t>(data.size());
  line_open_ = false;
  if (!unsynced_) {
    unsynced_ = true;
    sync_deadline_ = tools::mono_ms() + SYNC_DELAY_MS;
  }
  return true;
}

// Power-loss durability and the file back to one line per key, once per
// burst of changes rather than per change; retried later when it fails.
void Server::sync() {
  if (!unsynced_) return;
  if (!save()) sync_deadline_ = tools::mono_ms() + 10 * SYNC_DELAY_MS;
}

void Server::reply(std::string_view text, const sockaddr_un &from, socklen_t from_len,
                   bool patient) {
  if (from_len <= sizeof(sa_family_t)) return;  // an unnamed sender cannot be answered
  // Never blocks on a client whose queue is full; a %list waits for it a
  // little, a single reply is dropped (the client's wait runs out).
  for (int tries = 0;; tries++) {
    ssize_t n = sendto(sock_.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr *>(&from), from_len);
    if (n >= 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && patient && tries < 100) {
      poll(nullptr, 0, 2);
      continue;
    }
    if (errno != ECONNREFUSED && errno != ENOENT) logf("reply lost: %s", strerror(errno));
    return;
  }
}

std::string Server::over_bounds(std::string_view key, std::string_view value) const {
  auto it = values_.find(key);
  size_t bytes = bytes_ + value.size();
  if (it == values_.end()) {
    if (values_.size() >= MAX_KEYS)
      return "store full: " + std::to_string(MAX_KEYS) + " keys at most";
    bytes += key.size();
  } else {
    bytes -= it->second.size();
  }
  if (bytes > MAX_BYTES && bytes > bytes_)
    return "store full: " + std::to_string(MAX_BYTES) + " bytes of keys and values at most";
  return "";
}

void Server::handle(const char *data, size_t len, bool truncated, const sockaddr_un &from,
                    socklen_t from_len) {
  if (truncated) {
    reply("!ERR request too long", from, from_len, false);
    return;
  }
  Request req = parse_request(std::string_view(data, len));
  switch (req.kind) {
    case Request::Get: {
      auto it = values_.find(req.key);
      if (it == values_.end()) {
        reply(REPLY_NO_KEY, from, from_len, false);
      } else {
        reply(">" + it->second, from, from_len, false);
      }
      return;
    }
    case Request::Set: {
      if (std::string refused = over_bounds(req.key, req.value); !refused.empty()) {
        reply("!ERR " + refused, from, from_len, false);
        return;
      }
      auto it = values_.find(req.key);
      std::optional<std::string> before;
      if (it != values_.end()) {
        if (it->second == req.value) {
          reply(REPLY_OK, from, from_len, false);
          return;
        }
        before = it->second;
        bytes_ -= it->second.size();
        it->second = req.value;
      } else {
        it = values_.emplace(std::string(req.key), std::string(req.value)).first;
        bytes_ += req.key.size();
      }
      bytes_ += req.value.size();
      if (append(req.key, req.value)) {
        reply(REPLY_OK, from, from_len, false);
      } else {
        bytes_ -= req.value.size();
        if (before) {
          it->second = *before;
          bytes_ += before->size();
        } else {
          bytes_ -= req.key.size();
          values_.erase(it);
        }
        save();  // whatever part of the line went in is written over
        reply("!ERR cannot write the store", from, from_len, false);
      }
      return;
    }
    case Request::Unset: {
      auto it = values_.find(req.key);
      if (it == values_.end()) {
        reply(REPLY_NO_KEY, from, from_len, false);
        return;
      }
      std::string before = std::move(it->second);
      values_.erase(it);
      if (save()) {
        bytes_ -= req.key.size() + before.size();
        reply(REPLY_OK, from, from_len, false);
      } else {
        values_.emplace(std::string(req.key), std::move(before));
        reply("!ERR cannot write the store", from, from_len, false);
      }
      return;
    }
    case Request::List:
      send_list(values_, [&](const std::string &chunk) {
        reply(chunk, from, from_len, true);
        return true;
      });
      return;
    case Request::Bad:
      reply("!ERR " + std::string(req.error), from, from_len, false);
      return;
  }
}

bool Server::receive() {
  char buf[MAX_REQUEST];
  sockaddr_un from = {};
  socklen_t from_len = sizeof from;
  ssize_t got = recvfrom(sock_.get(), buf, sizeof buf, MSG_TRUNC,
                         reinterpret_cast<sockaddr *>(&from), &from_len);
  if (got < 0) {
    if (errno != EAGAIN && errno != EINTR) logf("recvfrom: %s", strerror(errno));
    return false;
  }
  bool truncated = static_cast<size_t>(got) > sizeof buf;
  handle(buf, truncated ? sizeof buf : static_cast<size_t>(got), truncated, from, from_len);
  return true;
}

int Server::run() {
  tools::Loop loop;
  if (!loop.ok()) logf("epoll: %s", strerror(errno));
  loop.watch(
      signals_.get(), POLLIN,
      [&](short) {
        signalfd_siginfo si;
        if (read(signals_.get(), &si, sizeof si) == sizeof si) {
          logf("stopping on signal %u", si.ssi_signo);
          loop.stop();
        }
      },
      -1);
  loop.watch(sock_.get(), POLLIN, [&](short) {
    // A burst of requests is drained before the next wait; none after a stop.
    for (int i = 0; i < 64 && !loop.stopped() && receive(); i++) {
    }
  });
  while (loop.ok() && !loop.stopped()) {
    int64_t timeout = -1;
    if (unsynced_) timeout = std::max<int64_t>(sync_deadline_ - tools::mono_ms(), 0);
    loop.run_once(timeout);
    if (unsynced_ && tools::mono_ms() >= sync_deadline_) sync();
  }
  sync();
  // Removes the socket only while it is still the one this process bound.
  struct stat st;
  if (stat(opt_.socket_path.c_str(), &st) == 0 && st.st_ino == socket_inode_)
    unlink(opt_.socket_path.c_str());
  sock_.reset();
  return 0;
}

}  // namespace syscfg
