// The daemon's handling of what a UDP server sends: sender check, RC4,
// dispatch by type (card data with its repeat filter, reset, reboot, power
// requests of the device-channel mode, network checks, state queries).
#include "fuzz/channel_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::run_channel_script(data, size, fuzz::Transport::Udp);
  return 0;
}
