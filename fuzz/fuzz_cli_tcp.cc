// The daemon's TCP stream splitter and dispatch: messages cut anywhere
// across reads, with and without RC4 and the device-channel mode.
#include "fuzz/channel_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::run_channel_script(data, size, fuzz::Transport::Tcp);
  return 0;
}
