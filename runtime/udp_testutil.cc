#include "runtime/udp_testutil.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavtest {

UdpPeer::UdpPeer() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  addr_.sin_family = AF_INET;
  addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr_;
  if (bind(fd_, reinterpret_cast<struct sockaddr *>(&addr_), sizeof addr_) < 0 ||
      getsockname(fd_, reinterpret_cast<struct sockaddr *>(&addr_), &len) < 0) {
    close(fd_);
    fd_ = -1;
  }
}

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
  for (;;) {
    uint8_t buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    out.emplace_back(buf, buf + n);
  }
  return out;
}

}  // namespace tavtest
