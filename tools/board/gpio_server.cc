#include "tools/board/gpio_server.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "gpio/gpio.h"
#include "gpio/gpio_packet.h"
#include "tools/board/lines.h"
#include "tools/board/sockets.h"

namespace tav_board {

namespace {
// Requests answered per wake-up of one client at most, so that a client
// that never stops sending cannot hold the board's other work back.
constexpr int REQUESTS_PER_WAKE = 64;
}  // namespace

void gpio_answer(const uint8_t *req, size_t n, Lines &lines, uint8_t ans[12]) {
  if (n != GPIO_PACKET_SIZE) {
    memset(ans, 0, GPIO_PACKET_SIZE);
    if (n >= 8) memcpy(ans + 4, req + 4, std::min<size_t>(n, GPIO_PACKET_SIZE) - 4);
    put_le32(ans, uint32_t(-EINVAL));
    return;
  }
  GpioPacket r = gpio_packet_decode(req);
  GpioPacket a = {0, r.id, r.value};
  if (r.word == GPIO_READ) {
    a.value = uint8_t(lines.read(r.id));
  } else if (r.word == GPIO_WRITE) {
    a.word = uint32_t(lines.write(r.id, r.value));
  } else {
    a.word = uint32_t(-EINVAL);
  }
  gpio_packet_encode(a, ans);
  memcpy(ans + 9, req + 9, 3);  // the pad bytes go back as they came
}

bool GpioServer::listen(const std::string &path) {
  listener_ = listen_seqpacket(path);
  return listener_.ok();
}

void GpioServer::accept() {
  Client c;
  c.fd.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!c.fd) return;
  ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(c.fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) c.pid = cred.pid;
  clients_.push_back(std::move(c));
}

// Every request already queued is answered in this one call, in order: a
// client that sends several before it waits (the keypad's nine lines, a
// slot's reset sequence) meets one wake-up of the board, not one each.
void GpioServer::on_client(size_t i) {
  tools::Fd &c = clients_[i].fd;
  for (int k = 0; k < REQUESTS_PER_WAKE; ++k) {
    uint8_t req[64];
    ssize_t n = recv(c.get(), req, sizeof req, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      c.reset();
      return;
    }
    if (n < 0) return;
    uint8_t ans[12];
    gpio_answer(req, size_t(n), lines_, ans);
    send(c.get(), ans, sizeof ans, MSG_NOSIGNAL);
  }
}

void GpioServer::drop_closed() {
  clients_.erase(
      std::remove_if(clients_.begin(), clients_.end(), [](const Client &c) { return !c.fd.ok(); }),
      clients_.end());
}

std::vector<pid_t> GpioServer::peers() const {
  std::vector<pid_t> out;
  for (const Client &c : clients_) {
    if (!c.fd || c.pid <= 0) continue;
    pollfd p = {c.fd.get(), POLLRDHUP, 0};  // closed, and the loop has not seen it yet
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP))) continue;
    out.push_back(c.pid);
  }
  return out;
}

void GpioServer::close_all() {
  clients_.clear();
  listener_.reset();
}

}  // namespace tav_board
