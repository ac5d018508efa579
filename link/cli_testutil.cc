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

std::vector<UdpSink::Message> UdpSink::take(int wait_ms) {
  std::vector<Message> out;
  for (const std::vector<uint8_t> &m : drain(wait_ms)) {
    FrameHeader h = frame_header_decode(m.data(), m.size());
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
