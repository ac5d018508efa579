// The orderly end of the process: on SIGQUIT or SIGTERM the TCP links are
// closed so that their servers see the connections end, then the process
// exits with status 0.
#include "app/shutdown.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "link/cli.h"
#include "runtime/app.h"
#include "runtime/log.h"

void handle_kill_signal(int signo) { app_signal_note(signo); }

void channels_close_links() {
  for (int index = 1; index <= CLI_MAX; index++) {
    Cli *cli = cli_table_find(index);
    if (!cli || !cli_is_tcp(cli) || cli->fd < 0) continue;
    app_unwatch(cli->fd, cli, cli_tcp_callback);
    close(cli->fd);
    cli->fd = -1;
  }
}

void handle_kill(int signo) {
  if (signo != SIGQUIT && signo != SIGTERM) return;
  LOG_MSG("SIGKILL handler");
  channels_close_links();
  exit(0);
}
