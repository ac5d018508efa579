// Channel records: the process-wide settings, the channel table, the
// local-port rule and the release of the per-message records.
#include "link/cli.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "runtime/timer.h"
#include "runtime/utils.h"

char *rc4_key = nullptr;
uint8_t dev_ch_en = 0;
int32_t trace_level = 0;
Cli *cli_table[CLI_MAX + 1];

void cli_table_init() {
  for (Cli *&entry : cli_table) entry = nullptr;
}

int cli_table_add(int index, Cli *cli) {
  if (index < 1 || index > CLI_MAX) return -1;
  if (cli_table[index] != nullptr && cli_table[index] != cli) return -1;
  cli_table[index] = cli;
  return index;
}

Cli *cli_table_find(int index) {
  if (index < 1 || index > CLI_MAX) return nullptr;
  Cli *cli = cli_table[index];
  if (cli == nullptr || cli->index != index) return nullptr;
  return cli;
}

// Each channel cycles through 150 ports of its own, 200 apart, so no two
// channels ever share one.
int cli_next_local_port(const Cli *cli) {
  int port = cli->local_port + 200;
  if (port > 60000) port = 30000 + cli->index;
  return port;
}

void rsmsg_free(Rsmsg *rsmsg) {
  if (rsmsg == nullptr) return;
  if (rsmsg->cli != nullptr && rsmsg->cli->rsmsg_list != nullptr)
    list_remove(rsmsg->cli->rsmsg_list, rsmsg);
  free(rsmsg->data);
  if (rsmsg->timer != nullptr) timer_free(rsmsg->timer);
  free(rsmsg);
}

void msg_free(Msg *msg) {
  if (msg == nullptr) return;
  if (msg->cli != nullptr && msg->cli->msg_list != nullptr) list_remove(msg->cli->msg_list, msg);
  if (msg->timer != nullptr) timer_free(msg->timer);
  free(msg);
}

namespace {

// First block of a channel's two lists: room for the few messages awaiting
// a repeat and the sequence numbers of the last 2 s of a busy slot (about
// 40 nodes on the board); a burst beyond takes 4096-byte blocks.
constexpr size_t kChannelListBlock = 512;

// The limit of one TCP connect attempt.
constexpr uint32_t kConnectLimitMs = 10000;

}  // namespace

bool cli_record_init(Cli *cli, Uart *uart, int index, const char *server, unsigned configured_id,
                     const char *key, int net_type) {
  cli->connect_fd = -1;
  cli->net_type = net_type;
  cli->msg_list = list_new_sized(kChannelListBlock);
  cli->rsmsg_list = list_new_sized(kChannelListBlock);
  cli->index = index;
  cli->uart = uart;
  if (uart != nullptr) uart->cli = cli;

  cli->keepalive_timer =
      timer_new(30000, cli, [](void *c) { keepAlive(static_cast<Cli *>(c)); }, "keepAlive");
  ring_init(&cli->sim_ring, cli->sim_buf, CLI_BUF_SIZE);
  cli->net_write_timer =
      timer_new(100, cli, [](void *c) { cli_net_write(static_cast<Cli *>(c)); }, "net_write");
  cli->simrst_high_timer =
      timer_new(50, cli, [](void *c) { simrst_high(static_cast<Cli *>(c)); }, "simrst_high");
  cli->unmute_simrst_timer =
      timer_new(500, cli, [](void *c) { unmute_simrst(static_cast<Cli *>(c)); }, "unmute_simrst");
  cli->sim_power_on_timer =
      timer_new(200, cli, [](void *c) { sim_power_on(static_cast<Cli *>(c)); }, "sim_power_on");
  cli->no_sim_detected_timer = timer_new(
      2000, cli, [](void *c) { no_sim_detected(static_cast<Cli *>(c)); }, "no_sim_detected");
  cli->port_timer = timer_new(
      122000, cli, [](void *c) { cli_change_local_port(static_cast<Cli *>(c)); },
      "cli_change_local_port");
  cli->reconnect_timer = timer_new(
      10000, cli, [](void *c) { cli_reconnect(static_cast<Cli *>(c)); }, "cli_reconnect");
  cli->connect_timer = timer_new(
      kConnectLimitMs, cli, [](void *c) { cli_connect_timeout(static_cast<Cli *>(c)); },
      "cli_connect_timeout");
  cli->rx_flush_timer = timer_new(
      CLI_RX_FLUSH_MS, cli, [](void *c) { cli_rx_flush(static_cast<Cli *>(c)); }, "cli_rx_flush");

  cli->id = static_cast<int32_t>(static_cast<unsigned>(index) + 1000u * configured_id);
  cli->key = strdup(key != nullptr ? key : "");
  cli->server = strdup(server != nullptr ? server : "");

  bool complete = cli->msg_list != nullptr && cli->rsmsg_list != nullptr && cli->key != nullptr &&
                  cli->server != nullptr;
  for (Timer *t : {cli->keepalive_timer, cli->net_write_timer, cli->simrst_high_timer,
                   cli->unmute_simrst_timer, cli->sim_power_on_timer, cli->no_sim_detected_timer,
                   cli->port_timer, cli->reconnect_timer, cli->connect_timer, cli->rx_flush_timer}) {
    if (t == nullptr) complete = false;
  }
  return complete;
}

void cli_record_release(Cli *cli) {
  for (Timer **t : {&cli->keepalive_timer, &cli->net_write_timer, &cli->simrst_high_timer,
                    &cli->unmute_simrst_timer, &cli->sim_power_on_timer, &cli->no_sim_detected_timer,
                    &cli->port_timer, &cli->reconnect_timer, &cli->connect_timer, &cli->rx_flush_timer}) {
    timer_free(*t);
    *t = nullptr;
  }
  list_release(cli->msg_list);
  list_release(cli->rsmsg_list);
  cli->msg_list = cli->rsmsg_list = nullptr;
  free(cli->key);
  free(cli->server);
  cli->key = cli->server = nullptr;
  if (cli->uart != nullptr && cli->uart->cli == cli) cli->uart->cli = nullptr;
}
