// The SIM device side: card data from the server through the writer (PPS
// rewrite, command-header hold, chunks of five), the card's bytes through
// the card-input path (answer-to-reset, procedure bytes, batching for the
// uplink), resets and time in between.
#include "fuzz/channel_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::run_channel_script(data, size, fuzz::Transport::Card);
  return 0;
}
