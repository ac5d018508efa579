/*
 * Turns a filesystem path into a SOCK_SEQPACKET endpoint, listening or connected; both ways build
 * the address with fill_unix first and hand the descriptor back in an Fd.
 */
#include "tools/board/sockets.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tav_board {

using tools::Fd;

bool fill_unix(sockaddr_un &sa, const std::string &path) {
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  // sun_path must also hold the closing NUL: with its 108 bytes on Linux, 107 characters fit and
  // 108 are refused.
  if (path.size() >= sizeof sa.sun_path) return false;
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return true;
}

Fd listen_seqpacket(const std::string &path) {
  sockaddr_un sa;
  if (!fill_unix(sa, path)) {
    errno = ENAMETOOLONG;
    return Fd();
  }
  Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return fd;
  // bind fails with EADDRINUSE while a file of that name exists, even one no process listens on.
  unlink(path.c_str());
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(fd.get(), 64) < 0)
    return Fd();
  return fd;
}

Fd connect_seqpacket(const std::string &path) {
  sockaddr_un sa;
  if (!fill_unix(sa, path)) {
    errno = ENAMETOOLONG;
    return Fd();
  }
  Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.ok() || connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) return Fd();
  return fd;
}

}  // namespace tav_board
