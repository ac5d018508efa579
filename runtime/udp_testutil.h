// Test support: the far end of a UDP exchange, a socket on 127.0.0.1 with an
// ephemeral port, that collects what is sent to it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

namespace tavtest {

// A socket of type (SOCK_DGRAM, SOCK_STREAM; flags such as SOCK_NONBLOCK may
// be or-ed in) bound to 127.0.0.1 and an ephemeral port, close-on-exec; the
// address it has is written to bound when given. -1 when it cannot be made.
int loopback_socket(int type, struct sockaddr_in *bound = nullptr);

class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  UdpPeer(const UdpPeer &) = delete;
  UdpPeer &operator=(const UdpPeer &) = delete;
  int fd() const { return fd_; }
  const struct sockaddr_in &addr() const { return addr_; }
  int port() const;
  // Every datagram that has arrived, in order of arrival (waits up to
  // wait_ms for a first one when none is there yet); consumed. Loopback
  // delivers within the sendto call, so nothing is on its way without a
  // wait.
  std::vector<std::vector<uint8_t>> drain(int wait_ms = 0);

 private:
  int fd_ = -1;
  struct sockaddr_in addr_ = {};
};

}  // namespace tavtest
