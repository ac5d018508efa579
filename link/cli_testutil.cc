#include "link/cli_testutil.h"

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/cli.h"
#include "link/protocol.h"
#include "runtime/timer.h"

namespace tavtest {

UdpSink::UdpSink() {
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

UdpSink::~UdpSink() {
  if (fd_ >= 0) close(fd_);
}

int UdpSink::port() const { return ntohs(addr_.sin_port); }

std::vector<UdpSink::Message> UdpSink::take(int wait_ms) {
  std::vector<Message> out;
  if (wait_ms > 0) {
    struct pollfd p = {fd_, POLLIN, 0};
    poll(&p, 1, wait_ms);
  }
  uint8_t buf[2048];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    FrameHeader h = frame_header_decode(buf, static_cast<size_t>(n));
    out.push_back({h.id, h.type});
  }
  return out;
}

Cli *test_cli_new(int index, unsigned configured_id, const struct sockaddr_in &server) {
  Cli *cli = static_cast<Cli *>(calloc(1, sizeof(Cli)));
  cli_record_init(cli, nullptr, index, "127.0.0.1", configured_id, "123", 0);
  // The silence guard and the TCP timers would move the channel to a fixed
  // port: they do nothing here.
  for (Timer *t : {cli->port_timer, cli->reconnect_timer, cli->connect_timer})
    t->handler = [](void *) {};
  cli->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(cli->fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local);
  socklen_t len = sizeof local;
  getsockname(cli->fd, reinterpret_cast<struct sockaddr *>(&local), &len);
  cli->local_port = ntohs(local.sin_port);
  cli->server_addr = server;
  cli->server_addr_len = sizeof server;
  cli->led_pin = test_led_pin(index);
  cli->pwd_pin = test_pwd_pin(index);
  cli->rst_pin = test_rst_pin(index);
  cli_table_add(index, cli);
  return cli;
}

void test_cli_free(Cli *cli) {
  if (!cli) return;
  if (cli->index >= 1 && cli->index <= CLI_MAX && cli_table[cli->index] == cli)
    cli_table[cli->index] = nullptr;
  cli_flush(cli);
  if (cli->fd >= 0) close(cli->fd);
  cli_record_release(cli);
  free(cli);
}

}  // namespace tavtest
