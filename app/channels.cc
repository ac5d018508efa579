// Channel set-up: the settings shared by every slot, one channel for each
// slot whose SIM device exists (in ascending index order), then the keypad.

#include "app/channels.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "panel/simkey.h"
#include "link/cli.h"
#include "runtime/app.h"
#include "runtime/app_options.h"
#include "runtime/log.h"
#include "runtime/number.h"
#include "runtime/syscfg.h"
#include "sim/uart.h"

namespace {

bool empty(const char *v) { return !v || !*v; }

// The values of a few keys asked for together (syscfg_get_each), each kept
// as the store gave it: nullptr where it gave none.
struct Values {
  char text[4][512];
  const char *value[4];
};

void value_take(void *values, int i, const char *v) {
  Values &out = *static_cast<Values *>(values);
  out.value[i] = nullptr;
  if (!v) return;
  snprintf(out.text[i], sizeof out.text[i], "%s", v);
  out.value[i] = out.text[i];
}

void ask(Values *out, const char *const *keys, int n) { syscfg_get_each(keys, n, value_take, out); }

}  // namespace

int channels_settle(ChannelSettings *settings) {
  *settings = {};
  // The settings are asked for in the order they are decided, each group
  // at once: what a key's name depends on is known before it is asked for.
  Values v;
  // A server option given with the empty text still counts as given.
  const char *opt = app_opt_get("server", 0, 0);
  const char *first[] = {"TAV_SVR", "TAV_MODE"};
  int given = opt ? 1 : 0;  // the option stands for TAV_SVR
  ask(&v, first + given, 2 - given);
  if (opt) {
    settings->server = strdup(opt);
  } else {
    settings->server = strdup(empty(v.value[0]) ? "127.0.0.1" : v.value[0]);
  }
  const char *mode = v.value[1 - given];
  bool svr = mode && strcmp(mode, "svr") == 0;

  const char *identity[] = {svr ? "SCHE_TAV_ID" : "TAV_ID", svr ? "SCHE_TAV_KEY" : "TAV_KEY",
                            "TAV_MODE"};
  ask(&v, identity, 3);
  settings->configured_id =
      empty(v.value[0]) ? 0 : static_cast<unsigned>(strtoul(v.value[0], nullptr, 0));
  settings->key = strdup(empty(v.value[1]) ? TAV_DEFAULT_KEY : v.value[1]);
  if (v.value[2] && strcmp(v.value[2], "cli") == 0) {
    const char *net[] = {"TAV_NET_TYPE"};
    ask(&v, net, 1);
    settings->net_type = !empty(v.value[0]) && atoi_clamped(v.value[0]) == 1 ? 1 : 0;
  }

  if (!settings->server || !settings->key) return -1;

  const char *last[] = {"TAV_RC4_KEY", "TAV_DEV_CH_EN"};
  ask(&v, last, 2);
  if (!empty(v.value[0])) rc4_key = strdup(v.value[0]);  // without memory: no encipherment
  if (!empty(v.value[1])) dev_ch_en = static_cast<uint8_t>(atoi_clamped(v.value[1]));
  return 0;
}

int channels_init() {
  // Lives for the whole process: every channel was handed these texts.
  static ChannelSettings settings;
  if (channels_settle(&settings) < 0) return -1;
  for (int index = 1; index <= CLI_MAX; index++)
    channel_open(index, settings.server, settings.configured_id, settings.key, settings.net_type);
  dev_create();
  return 0;
}

int channel_open(int index, const char *server, unsigned configured_id, const char *key,
                 int net_type) {
  Uart *uart = uart_create(index);
  if (!uart) return -1;
  // Without a channel the device is still read; what it sends is dropped.
  Cli *cli = cli_create(uart, index, server, configured_id, key, net_type);
  return cli ? 0 : -1;
}
