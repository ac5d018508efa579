/*
 * Talks to the store over Unix datagrams. get and set build a request text and pass it to request,
 * which runs send and then receive. send opens the socket and sets the deadline that receive
 * counts down, so a receive needs a send before it; several may follow one send and share its
 * deadline.
 */
#include "tools/syscfg/client.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <vector>

#include "tools/mono_clock.h"
#include "tools/syscfg/store.h"

namespace syscfg {

std::string Client::send(std::string_view request) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Strictly shorter, so that the zeroed sun_path keeps a NUL after the path.
  if (path_.size() >= sizeof addr.sun_path) return "socket path too long";
  memcpy(addr.sun_path, path_.data(), path_.size());
  // Replacing the descriptor closes the previous socket, so a late answer to an earlier request
  // cannot be taken for this one's.
  fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd_) return std::string("socket: ") + strerror(errno);
  // An address of the family alone asks the kernel for a unique abstract
  // name, so the store has somewhere to answer.
  sa_family_t family = AF_UNIX;
  if (bind(fd_.get(), reinterpret_cast<sockaddr *>(&family), sizeof family) != 0)
    return std::string("bind: ") + strerror(errno);
  if (sendto(fd_.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&addr),
             sizeof addr) < 0)
    return strerror(errno);
  deadline_ = tools::mono_ms() + timeout_ms_;
  return {};
}

bool Client::receive(std::string *reply) {
  std::vector<char> buf(65536);
  for (;;) {
    // Worked out anew on each pass: an interrupted poll or an ignored datagram uses up the time
    // limit instead of restarting it.
    int64_t left = deadline_ - tools::mono_ms();
    if (left <= 0) return false;
    pollfd p = {fd_.get(), POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sockaddr_un from = {};
    socklen_t from_len = sizeof from;
    ssize_t got = recvfrom(fd_.get(), buf.data(), buf.size(), 0,
                           reinterpret_cast<sockaddr *>(&from), &from_len);
    if (got < 0) return false;
    size_t path_len = from_len > offsetof(sockaddr_un, sun_path)
                          ? strnlen(from.sun_path, from_len - offsetof(sockaddr_un, sun_path))
                          : 0;
    // The sender's bound name is compared as text, so path_ has to be spelled the way the store
    // bound it.
    if (std::string_view(from.sun_path, path_len) != path_) continue;
    reply->assign(buf.data(), static_cast<size_t>(got));
    return true;
  }
}

std::optional<std::string> Client::request(std::string_view text, std::string *why) {
  std::string err = send(text), reply;
  if (err.empty() && !receive(&reply)) err = "no reply";
  if (!err.empty()) {
    if (why) *why = err;
    return std::nullopt;
  }
  return reply;
}

std::optional<std::string> Client::get(std::string_view key) {
  auto r = request("?" + std::string(key));
  // An empty value arrives as ">" alone and yields an empty string; an "!ERR" reply yields
  // nullopt.
  if (!r || r->empty() || (*r)[0] != '>') return std::nullopt;
  return r->substr(1);
}

bool Client::set(std::string_view key, std::string_view value) {
  auto r = request(std::string(key) + "=" + std::string(value));
  return r && r->compare(0, REPLY_OK.size(), REPLY_OK) == 0;
}

}  // namespace syscfg
