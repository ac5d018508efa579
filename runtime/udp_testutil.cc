/*
 * Opens IPv4 sockets bound to a kernel-chosen loopback port and collects the datagrams that reach
 * them. A failed open leaves the peer's descriptor at -1, which its destructor then skips.
 */
#include "runtime/udp_testutil.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavtest {

int loopback_socket(int type, struct sockaddr_in *bound) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still 0 here, so getsockname has to follow bind to learn the real one.
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0 ||
      getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) < 0) {
    close(fd);
    return -1;
  }
  if (bound != nullptr) *bound = a;
  return fd;
}

UdpPeer::UdpPeer() { fd_ = loopback_socket(SOCK_DGRAM, &addr_); }

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) close(fd_);
}

int UdpPeer::port() const { return ntohs(addr_.sin_port); }

std::vector<std::vector<uint8_t>> UdpPeer::drain(int wait_ms) {
  std::vector<std::vector<uint8_t>> out;
  if (wait_ms > 0) {
    struct pollfd p = {fd_, POLLIN, 0};
    poll(&p, 1, wait_ms);
  }
  // A zero-length datagram yields n == 0 and is kept; only an error, including an empty queue,
  // ends the loop.
  for (;;) {
    uint8_t buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    out.emplace_back(buf, buf + n);
  }
  return out;
}

}  // namespace tavtest
