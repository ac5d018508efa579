// Channel records: the process-wide settings, the channel table, the
// local-port rule and the release of the per-message records.
#include "link/cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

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

namespace {

// A busy slot holds a record for each of the last 2 s of downlink messages
// and for each uplink datagram awaiting its repeat.
RecordPool rsmsg_pool;
RecordPool msg_pool;

void timer_release(Timer *timer, Timer *own) {
  if (timer == own)
    timer_stop(timer);
  else
    timer_free(timer);
}

}  // namespace

Rsmsg *rsmsg_new() { return static_cast<Rsmsg *>(record_alloc(&rsmsg_pool, sizeof(Rsmsg))); }
Msg *msg_new() { return static_cast<Msg *>(record_alloc(&msg_pool, sizeof(Msg))); }

void rsmsg_free(Rsmsg *rsmsg) {
  if (rsmsg == nullptr) return;
  if (rsmsg->cli != nullptr && rsmsg->cli->rsmsg_list != nullptr)
    list_remove(rsmsg->cli->rsmsg_list, rsmsg);
  free(rsmsg->data);
  timer_release(rsmsg->timer, &rsmsg->own_timer);
  record_free(&rsmsg_pool, rsmsg);
}

void msg_free(Msg *msg) {
  if (msg == nullptr) return;
  msg_unindex(msg);
  if (msg->cli != nullptr && msg->cli->msg_list != nullptr) list_remove(msg->cli->msg_list, msg);
  timer_release(msg->timer, &msg->own_timer);
  record_free(&msg_pool, msg);
}

namespace {

// First blocks of a channel's two lists: the sequence numbers of the last
// 2 s of a busy slot (about 40 nodes on the board), and the datagrams
// awaiting their repeat 20 ms after they went (one or two on a busy slot,
// room for six). A burst beyond takes 4096-byte blocks.
constexpr size_t MSG_LIST_BLOCK = 512;
constexpr size_t RSMSG_LIST_NODES = 6;
constexpr size_t RSMSG_LIST_BLOCK =
    sizeof(MemBlock) + sizeof(PooledList) + RSMSG_LIST_NODES * sizeof(ListNode);

// The limit of one TCP connect attempt.
constexpr uint32_t CONNECT_LIMIT_MS = 10000;

// A timer's handler called with its channel.
template <auto handler>
void fire(void *cli) {
  handler(static_cast<Cli *>(cli));
}

// The channel's timers: where each is kept, its period, its handler and
// its name (the handler's).
struct CliTimer {
  Timer *Cli::*field;
  uint32_t period;
  void (*fired)(void *);
  const char *name;
};

constexpr CliTimer CLI_TIMERS[] = {
    {&Cli::keepalive_timer, 30000, fire<keepAlive>, "keepAlive"},
    {&Cli::net_write_timer, 100, fire<cli_net_write>, "net_write"},
    {&Cli::simrst_high_timer, 50, fire<simrst_high>, "simrst_high"},
    {&Cli::unmute_simrst_timer, 500, fire<unmute_simrst>, "unmute_simrst"},
    {&Cli::sim_power_on_timer, 200, fire<sim_power_on>, "sim_power_on"},
    {&Cli::no_sim_detected_timer, 2000, fire<no_sim_detected>, "no_sim_detected"},
    {&Cli::port_timer, 122000, fire<cli_change_local_port>, "cli_change_local_port"},
    {&Cli::reconnect_timer, 10000, fire<cli_reconnect>, "cli_reconnect"},
    {&Cli::connect_timer, CONNECT_LIMIT_MS, fire<cli_connect_timeout>, "cli_connect_timeout"},
    {&Cli::rx_flush_timer, CLI_RX_FLUSH_MS, fire<cli_rx_flush>, "cli_rx_flush"},
};

// Each timer of the table made (or released) by its own call, with the
// entry's fields as constants.
template <size_t... i>
bool timers_new(Cli *cli, std::index_sequence<i...>) {
  // Every one is tried, whatever the others gave: the release frees them all.
  size_t made = 0;
  ((made += (cli->*CLI_TIMERS[i].field = timer_new(CLI_TIMERS[i].period, cli, CLI_TIMERS[i].fired,
                                                   CLI_TIMERS[i].name)) != nullptr),
   ...);
  return made == sizeof...(i);
}
template <size_t... i>
void timers_free(Cli *cli, std::index_sequence<i...>) {
  ((timer_free(cli->*CLI_TIMERS[i].field), cli->*CLI_TIMERS[i].field = nullptr), ...);
}
constexpr auto ALL_TIMERS = std::make_index_sequence<std::size(CLI_TIMERS)>();

}  // namespace

bool cli_record_init(Cli *cli, Uart *uart, int index, const char *server, unsigned configured_id,
                     const char *key, int net_type) {
  cli->connect_fd = -1;
  cli->net_type = net_type;
  cli->msg_list = list_new_sized(MSG_LIST_BLOCK);
  cli->rsmsg_list = list_new_sized(RSMSG_LIST_BLOCK);
  cli->index = index;
  cli->uart = uart;
  if (uart != nullptr) uart->cli = cli;
  ring_init(&cli->sim_ring, cli->sim_buf, CLI_BUF_SIZE);

  bool complete =
      timers_new(cli, ALL_TIMERS) && cli->msg_list != nullptr && cli->rsmsg_list != nullptr;

  cli->id = static_cast<int32_t>(static_cast<unsigned>(index) + 1000u * configured_id);
  cli->key = strdup(key != nullptr ? key : "");
  cli->server = strdup(server != nullptr ? server : "");
  char label[LOG_LIMIT_LABEL];
  snprintf(label, sizeof label, "cli%d", static_cast<int>(cli->id));
  log_limit_init(&cli->reset_log, CLI_LOG_BURST, label);
  log_limit_init(&cli->cut_log, CLI_LOG_BURST, label);
  return complete && cli->key != nullptr && cli->server != nullptr;
}

void cli_record_release(Cli *cli) {
  timers_free(cli, ALL_TIMERS);
  log_limit_stop(&cli->reset_log);
  log_limit_stop(&cli->cut_log);
  list_release(cli->msg_list);
  list_release(cli->rsmsg_list);
  cli->msg_list = cli->rsmsg_list = nullptr;
  free(cli->key);
  free(cli->server);
  cli->key = cli->server = nullptr;
  if (cli->uart != nullptr && cli->uart->cli == cli) cli->uart->cli = nullptr;
}
