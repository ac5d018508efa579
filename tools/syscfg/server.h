// The store server syscfgd runs: the values, the file that keeps them and
// the socket that serves them. Answers "?KEY", "KEY=VALUE", "%unset KEY" and
// "%list" datagrams on a Unix-domain socket, each to the address it came
// from, and keeps the values in a KEY=VALUE text file. A set is appended to
// the file as one line before it is acknowledged (a later line of a key wins
// over an earlier one); once per burst of changes the file is written anew,
// one line per key, and synced.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/fd.h"
#include "tools/syscfg/store.h"

namespace syscfg {

struct ServerOptions {
  std::string socket_path;
  std::string store_path;
  std::string defaults_path;  // empty: none
};

// An exclusive lock on a file for the life of the holder; the file goes
// when the lock is given up, so a clean stop leaves nothing behind.
class LockFile {
 public:
  LockFile() = default;
  LockFile(const LockFile &) = delete;
  LockFile &operator=(const LockFile &) = delete;
  ~LockFile();

  // False (and a line on standard error) when another process holds it.
  bool take(const std::string &path);

 private:
  std::string path_;
  tools::Fd fd_;
};

class Server {
 public:
  explicit Server(ServerOptions options);

  // SIGTERM and SIGINT read through a descriptor, SIGPIPE ignored, then
  // load_and_bind(). False, with a line on standard error, when it cannot serve.
  bool start();
  // The store file's folder made and its lock taken, the file and the
  // defaults read (the file written anew when either added a key), the
  // socket's lock taken and the socket bound (a stale one replaced, a live
  // one refused). False, with a line on standard error, when it fails.
  bool load_and_bind();
  // Serves until SIGTERM or SIGINT, then syncs and removes the socket while
  // it is still the one it bound. Returns 0.
  int run();
  // Takes one waiting datagram and answers it, as run() does with each;
  // false when none was waiting.
  bool receive();
  // The file written anew, one line per key, and synced, when a change since
  // the last time is not yet (run() does it once per burst of changes).
  void sync();

 private:
  bool load();
  bool open_socket();
  bool save();
  bool append(std::string_view key, std::string_view value);
  // Empty when a set of key to value stays within the store's bounds, else
  // the refusal's text.
  std::string over_bounds(std::string_view key, std::string_view value) const;
  void handle(const char *data, size_t len, bool truncated, const sockaddr_un &from,
              socklen_t from_len);
  void reply(std::string_view text, const sockaddr_un &from, socklen_t from_len, bool patient);

  ServerOptions opt_;
  std::string tmp_path_, dir_path_;
  tools::Fd appender_;      // the store file, open for appending since its last rewrite
  off_t appended_end_ = 0;  // its size
  bool line_open_ = false;  // its last line lacks its newline
  Values values_;
  tools::Fd sock_, signals_;
  LockFile store_lock_, socket_lock_;
  ino_t socket_inode_ = 0;
  size_t bytes_ = 0;  // of every key and value held
  bool unsynced_ = false;
  int64_t sync_deadline_ = 0;
};

}  // namespace syscfg
