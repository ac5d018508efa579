// Channel set-up from the configuration.
#pragma once

// The settings channels_init settles once for all slots.
struct ChannelSettings {
  char *server;            // owned copy: the server option, TAV_SVR or "127.0.0.1"
  unsigned configured_id;  // SCHE_TAV_ID or TAV_ID, by TAV_MODE
  char *key;               // owned copy: SCHE_TAV_KEY or TAV_KEY, else the default key
  int net_type;            // 1 TCP only in "cli" mode with TAV_NET_TYPE 1
};

// Reads the server, id, key and transport, then rc4_key and dev_ch_en.
// 0, or -1 when a copy could not be made (nothing after it is read then).
int channels_settle(ChannelSettings *settings);
// channels_settle, then a channel for every index 1..128 whose SIM device
// opens, then the keypad. 0, or -1 from channels_settle.
int channels_init();
// The SIM device, then the channel. 0 when the channel was created.
int channel_open(int index, const char *server, unsigned configured_id, const char *key,
                 int net_type);
