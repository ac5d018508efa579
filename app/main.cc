// tav_sim: the SIM-slot daemon. Everything is set up before the first poll:
// every descriptor watched, every timer armed; then the event loop runs for
// the rest of the process's life.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "app/auto_reboot.h"
#include "app/board_lock.h"
#include "app/channels.h"
#include "app/shutdown.h"
#include "panel/callback.h"
#include "gpio/gpio.h"
#include "link/cli.h"
#include "runtime/app.h"
#include "runtime/app_options.h"
#include "runtime/log.h"

namespace {

const AppOption options[] = {
    {"server", 's', nullptr, OPT_STRING, "server"},
    {"help", 'h', nullptr, OPT_FLAG + OPT_ARGV_ONLY, "print this help and exit"},
    {"version", 0, nullptr, OPT_FLAG + OPT_ARGV_ONLY, "print the version and exit"},
    {nullptr, 0, nullptr, OPT_FLAG, nullptr},  // positional words take no value
};

const char usage[] =
    "Usage: tav_sim [-s HOST[:PORT]]\n"
    "The SIM-slot daemon: relays each slot's card to its server.\n"
    "\n"
    "Options:\n"
    "  -s, --server HOST[:PORT]  server of every channel (default: the store's\n"
    "                            TAV_SVR, else 127.0.0.1; port 56011 UDP,\n"
    "                            56012 TCP, 200 more with TAV_RC4_KEY)\n"
    "  -h, --help                print this help and exit\n"
    "      --version             print the version and exit\n"
    "\n"
    "Configuration files (server=HOST[:PORT]; the first setting wins, the\n"
    "command line over both):\n"
    "  $HOME/.tav_simrc, then /etc/tav_sim.conf\n"
    "\n"
    "Environment:\n"
    "  TAV_SIM_ROOT  directory every board path below is taken under (unset:\n"
    "                the board's own paths)\n"
    "  Each store key below, when the store /tmp/.syscfg-server cannot be\n"
    "  reached.\n"
    "\n"
    "Store keys read at start-up:\n"
    "  TAV_SVR, TAV_MODE, TAV_ID, TAV_KEY, SCHE_TAV_ID, SCHE_TAV_KEY,\n"
    "  TAV_NET_TYPE, TAV_RC4_KEY, TAV_DEV_CH_EN, AUTO_REBOOT, REBOOT_TIME,\n"
    "  PWD<k>, RST<k>, LED<k> (k = 1..32), KEY_U, KEY_D, KEY_L, KEY_R,\n"
    "  KEY_1, KEY_2, KEY_3, KEY_4, KEY_ENTER\n"
    "Store keys written: S<n>_P (slot powered), S<n>_OL (card present)\n"
    "\n"
    "Files: SIM devices /dev/tav1../dev/tav128, GPIO /dev/gpio, control FIFO\n"
    "/etc/ipin (DEBUG <level>, SON<n>, SOFF<n>), lock /var/run/tav_sim.lock.\n"
    "\n"
    "Signals: SIGQUIT or SIGTERM closes the TCP links and exits with status\n"
    "0; SIGPIPE is logged and ignored; SIGHUP keeps its inherited action.\n";

// Help and version go to standard output and end the process before
// anything of the board is touched; the exit hook has nothing to close.
void answer_help_or_version() {
  const char *text = nullptr;
  if (app_opt_get("help", 0, 0)) {
    text = usage;
  } else if (app_opt_get("version", 0, 0)) {
    text = "tav_sim " TAV_VERSION "\n";
  }
  if (!text) return;
  fputs(text, stdout);
  fflush(stdout);
  _exit(0);
}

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
  answer_help_or_version();
  // A second daemon on the same board would share its ports and devices.
  if (board_lock_take() != 0) _exit(1);
  cli_table_init();
  gpio_init();
  if (channels_init() < 0) {
    LOG_MSG("create channels failed!");
    exit(-1);
  }
  ipin_callback_init();
  auto_reboot_init();
  // The loop sleeps to each timer's deadline: the kernel's default slack
  // (50 us, there to merge the wake-ups of idle programs) would be added to
  // every paced write and every batch sent. A slack of 1 ns keeps the
  // deadline; it asks no more of the CPU than the wake-up itself.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  app_run();
  return 0;
}
