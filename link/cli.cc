// Channel records: the process-wide settings, the channel table, the
// local-port rule and the release of the per-message records.
#include "link/cli.h"

#include <cstdlib>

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
