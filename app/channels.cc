// Channel set-up: the settings shared by every slot, one channel for each
// slot whose SIM device exists (in ascending index order), then the keypad.

#include "app/channels.h"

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

}  // namespace

int channels_settle(ChannelSettings *settings) {
  *settings = {};
  // A server option given with the empty text still counts as given.
  const char *opt = app_opt_get("server", 0, 0);
  if (opt) {
    settings->server = strdup(opt);
  } else {
    const char *v = syscfg_get("TAV_SVR");
    settings->server = strdup(empty(v) ? "127.0.0.1" : v);
  }

  const char *mode = syscfg_get("TAV_MODE");
  bool svr = mode && strcmp(mode, "svr") == 0;
  const char *id_key = svr ? "SCHE_TAV_ID" : "TAV_ID";
  const char *key_key = svr ? "SCHE_TAV_KEY" : "TAV_KEY";

  const char *v = syscfg_get(id_key);
  settings->configured_id = empty(v) ? 0 : static_cast<unsigned>(strtoul(v, nullptr, 0));
  v = syscfg_get(key_key);
  settings->key = strdup(empty(v) ? TAV_DEFAULT_KEY : v);

  mode = syscfg_get("TAV_MODE");
  if (mode && strcmp(mode, "cli") == 0) {
    v = syscfg_get("TAV_NET_TYPE");
    settings->net_type = !empty(v) && atoi_clamped(v) == 1 ? 1 : 0;
  }

  if (!settings->server || !settings->key) return -1;

  v = syscfg_get("TAV_RC4_KEY");
  if (!empty(v)) rc4_key = strdup(v);  // without memory: no encipherment
  v = syscfg_get("TAV_DEV_CH_EN");
  if (!empty(v)) dev_ch_en = static_cast<uint8_t>(atoi_clamped(v));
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
