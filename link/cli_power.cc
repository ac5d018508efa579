// Card detection and the power-on and power-off sequences that the front
// panel and the control FIFO run.
#include "gpio/gpio.h"
#include "link/cli.h"
#include "link/protocol.h"
#include "runtime/log.h"
#include "runtime/timer.h"

void sim_detected(Cli *cli) {
  timer_stop(cli->no_sim_detected_timer);
  if (cli->sim_insert != 0) return;
  cli->sim_insert = 1;
  keepAlive(cli);
  LOG_MSG("SIM%d Inserted", cli->id);
  slot_online_set(cli->index, "1");
}

void cli_power_on(Cli *cli) {
  sim_power_set(cli, 0, 1);
  keepAlive(cli);
  if (dev_ch_en != 0) sim_state_report(cli, MSG_DEV_ON);
  sim_state_report(cli, MSG_SIM_ON);
  handle_simrst(cli);
}

void cli_power_off(Cli *cli) {
  cli->sim_insert = 0;
  cli_reset_cancel(cli);
  sim_power_set(cli, 1, 1);
  sim_reset_set(cli, 0);
  sim_state_report(cli, MSG_SIM_OFF);
  slot_online_set(cli->index, "0");
}
