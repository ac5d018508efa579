// The tools' client of the configuration store: one request datagram, its
// reply from the store's own socket, within a time limit. (The daemon keeps
// a client of its own, runtime/syscfg.h, bound to its fixed address.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/fd.h"

namespace syscfg {

class Client {
 public:
  Client(std::string path, int timeout_ms) : path_(std::move(path)), timeout_ms_(timeout_ms) {}

  const std::string &path() const { return path_; }
  void set_timeout(int timeout_ms) { timeout_ms_ = timeout_ms; }

  // Sends the request from a fresh socket; an error text, or empty when it
  // went out. Starts the wait for its replies.
  std::string send(std::string_view request);
  // The next reply datagram from the store itself (anything else is
  // ignored), or false when none came in time.
  bool receive(std::string *reply);

  // send and receive: the reply, or nullopt (the store unreachable or
  // silent) with the reason in *why when given.
  std::optional<std::string> request(std::string_view text, std::string *why = nullptr);
  // The value, or nullopt when the key is absent or the store does not answer.
  std::optional<std::string> get(std::string_view key);
  // True once the store acknowledged the change.
  bool set(std::string_view key, std::string_view value);

 private:
  std::string path_;
  int timeout_ms_;
  int64_t deadline_ = 0;
  tools::Fd fd_;
};

}  // namespace syscfg
