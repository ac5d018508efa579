// Sockets of the channels. Every descriptor made here is closed again on
// failure; a descriptor handed in by the caller is never closed.
#include "runtime/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/sockaddr.h"

int socket_init(unsigned port) {
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) {
    LOG_SYSERR();
    return -1;
  }
  // Bits above the low 16 are dropped: 95537 becomes 30001.
  struct sockaddr_in addr = any_addr(static_cast<int>(port & 0xFFFFu));
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    close(fd);
    return -1;
  }
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
    // Logged before close(), which could change the errno that the line reports.
    LOG_SYSERR();
    close(fd);
    return -1;
  }
  return fd;
}

int tcp_bind(int fd, const struct sockaddr *addr, socklen_t len) {
  // Both address checks come before any socket is made, so a refused address leaves nothing to
  // close.
  if (!is_valid_addr(addr, len)) return -1;
  if (addr->sa_family != AF_INET) return -1;
  bool created = false;
  // Descriptor 0 counts as none given, just like a negative one.
  if (fd <= 0) {
    fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
      LOG_SYSERR();
      return -1;
    }
    // Remembers who owns fd, so the failure paths below close only a socket made here.
    created = true;
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    LOG_SYSERR();
    if (created) close(fd);
    return -1;
  }
  if (bind(fd, addr, len) < 0) {
    LOG_SYSERR();
    if (created) close(fd);
    return -1;
  }
  return fd;
}
