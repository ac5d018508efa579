// The slot's reset sequence: power off and hold in reset, power on 200 ms
// later, release the reset line 50 ms after that, and close the window at
// 500 ms. Also the power line and the two status keys of a slot.
#include <cstdio>
#include <cstring>

#include "gpio/gpio.h"
#include "link/cli.h"
#include "runtime/log.h"
#include "runtime/syscfg.h"
#include "runtime/timer.h"
#include "runtime/utils.h"

int sim_power_set(Cli *cli, int level, int record) {
  char key[16];
  snprintf(key, sizeof key, "S%d_P", cli->index);
  // The key first: other programs see the request even when the line fails.
  // Status writes go without waiting for the store's reply.
  syscfg_post(key, level == 0 ? "1" : "0");
  int result = post_gpio(cli->pwd_pin, level);
  if (record != 0) cli->sim_pw = (level == 0) ? 1 : 0;
  return result;
}

void slot_online_set(int index, const char *text) {
  char key[16];
  snprintf(key, sizeof key, "S%d_OL", index);
  syscfg_post(key, text);
}

void cli_flush(Cli *cli) {
  // Take the next node before releasing: the release recycles the node.
  for (ListNode *node = list_head(cli->rsmsg_list); node != nullptr;) {
    ListNode *next = list_next(node);
    rsmsg_free(static_cast<Rsmsg *>(list_data(node)));
    node = next;
  }
  for (ListNode *node = list_head(cli->msg_list); node != nullptr;) {
    ListNode *next = list_next(node);
    msg_free(static_cast<Msg *>(list_data(node)));
    node = next;
  }
  memset(cli->net_buf, 0, sizeof cli->net_buf);
  cli->net_len = 0;
  ring_clear(&cli->sim_ring);
  cli_rx_mute(cli);
  // A command held for the card's acknowledgement ends with it: its data is
  // gone, and what the server sends after the answer-to-reset is written
  // as it comes, not released as that command's data.
  if (cli->uart != nullptr) {
    timer_stop(cli->uart->write_data_timer);
    cli->uart->wait_ack = 0;
  }
}

void handle_simrst(Cli *cli) {
  // The server may ask at any rate: a few lines a minute, then a summary.
  LOG_LIMITED(&cli->reset_log, "cli%d sim resetting", cli->id);
  if (cli->resetting == 0) {
    slot_online_set(cli->index, "0");
    cli->sim_insert = 0;
    sim_power_set(cli, 1, 1);
    sim_reset_set(cli, 0);
    cli_flush(cli);
    cli->resetting = 1;
    // The card answers afresh: PPS requests are rewritten again only after
    // its next answer-to-reset.
    cli->pps_window = 0;
    timer_start(cli->sim_power_on_timer, -1);
    timer_start(cli->no_sim_detected_timer, -1);
  }
  // A request inside the window only moves the window's end.
  timer_start(cli->unmute_simrst_timer, -1);
}

void cli_reset_cancel(Cli *cli) {
  // A reset under way would power the slot again and release its card: the
  // slot switched off stays off. Its window closes too, so that the next
  // reset request runs a full sequence.
  timer_stop(cli->sim_power_on_timer);
  timer_stop(cli->simrst_high_timer);
  timer_stop(cli->no_sim_detected_timer);
  timer_stop(cli->unmute_simrst_timer);
  cli->resetting = 0;
}

void sim_power_on(Cli *cli) {
  timer_stop(cli->sim_power_on_timer);
  sim_power_set(cli, 0, 1);
  sim_reset_set(cli, 0);
  timer_start(cli->simrst_high_timer, -1);
}

void simrst_high(Cli *cli) {
  timer_stop(cli->simrst_high_timer);
  sim_reset_set(cli, 1);
}

void unmute_simrst(Cli *cli) {
  timer_stop(cli->unmute_simrst_timer);
  cli->resetting = 0;
}

// No card answered within 2 s of the reset. The slot is already offline;
// the server learns of it through the missing keepalives, so only the log
// says so.
void no_sim_detected(Cli *cli) {
  timer_stop(cli->no_sim_detected_timer);
  cli->sim_insert = 0;
  LOG_MSG("cli%d no sim detected", cli->id);
}
