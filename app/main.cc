// tav_sim: the SIM-slot daemon. Everything is set up before the first poll:
// every descriptor watched, every timer armed; then the event loop runs for
// the rest of the process's life.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "app/auto_reboot.h"
#include "app/channels.h"
#include "board/callback.h"
#include "board/gpio.h"
#include "link/cli.h"
#include "runtime/app.h"
#include "runtime/log.h"

namespace {

const AppOption options[] = {
    {"server", 's', nullptr, OPT_STRING, "server"},
    {nullptr, 0, nullptr, OPT_FLAG, nullptr},  // positional words take no value
};

}  // namespace

int main(int argc, char **argv) {
  // Traces go out line by line even when standard output is a file or a
  // pipe: the exit hook closes the descriptors before stdio would flush.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The loop does the work of a stop signal; the handler only records it.
  app_signal_hook(handle_kill);
  signal(SIGCHLD, SIG_IGN);  // the reboot command's child never lingers
  signal(SIGPIPE, SIG_IGN);
  signal(SIGQUIT, handle_kill_signal);
  signal(SIGTERM, handle_kill_signal);

  app_init(argc, argv, options, "tav_sim");
  cli_table_init();
  gpio_init();
  if (channels_init() < 0) {
    LOG_MSG("create channels failed!");
    exit(-1);
  }
  ipin_callback_init();
  auto_reboot_init();
  app_run();
  return 0;
}
