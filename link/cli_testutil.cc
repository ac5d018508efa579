/*
 * Builds channel and device records for tests and takes them apart again, and reduces received
 * datagrams to the id and type in their headers. test_cli_new and test_cli_free form a pair: the
 * second clears the table entry, flushes, closes the socket and releases the record before freeing
 * it.
 */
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

Cli *test_cli_new(int index, const TestCliOptions &o) {
  Cli *cli = static_cast<Cli *>(calloc(1, sizeof(Cli)));
  cli_record_init(cli, o.uart, index, "127.0.0.1", o.configured_id, o.key, o.net_type);
  cli->seq = 100;
  // Only the handlers are swapped, so these timers can still be armed and run out, with no effect.
  if (o.stay_put)
    for (Timer *t : {cli->port_timer, cli->reconnect_timer, cli->connect_timer})
      t->handler = [](void *) {};
  struct sockaddr_in local = {};
  // For TCP, local stays zeroed, so local_port becomes 0 unless daemon_port is set.
  cli->fd = cli_is_tcp(cli) ? -1 : loopback_socket(SOCK_DGRAM, &local);
  cli->local_port = o.daemon_port ? 30000 + index : ntohs(local.sin_port);
  if (o.server != nullptr) {
    cli->server_addr = *o.server;
    cli->server_addr_len = sizeof *o.server;
  }
  if (o.test_pins) {
    cli->led_pin = test_led_pin(index);
    cli->pwd_pin = test_pwd_pin(index);
    cli->rst_pin = test_rst_pin(index);
  }
  if (o.in_table) cli_table_add(index, cli);
  return cli;
}

void test_cli_free(Cli *cli) {
  if (!cli) return;
  // The entry may belong to another record with the same index, which must stay findable.
  if (cli->index >= 1 && cli->index <= CLI_MAX && cli_table[cli->index] == cli)
    cli_table[cli->index] = nullptr;
  cli_flush(cli);
  if (cli->fd >= 0) close(cli->fd);
  cli_record_release(cli);
  free(cli);
}

Uart *test_uart_new(int index, void (*writer)(void *), void *context) {
  Uart *u = static_cast<Uart *>(calloc(1, sizeof(Uart)));
  // calloc left 0 here, which is a valid descriptor.
  u->fd = -1;
  u->index = index;
  u->write_timer = timer_new(50, context, writer, "handle_uart_write");
  return u;
}

}  // namespace tavtest
