// The GSMTAP traces' reading of a card line: any bytes to and from the card,
// in any split and order. Every exchange given out keeps to its command:
// no more data to the card than P3 announces, no more response data than a
// card can send.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "tools/gsmtap/t0_trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  tav_trace::T0Trace trace([](const tav_trace::SimExchange &ex) {
    if (ex.command.size() > ex.header[4]) abort();
    if (ex.response.size() > 256) abort();
  });
  while (!in.empty()) {
    uint8_t e = in.byte();
    size_t n;
    const uint8_t *p = in.take(e / 2 + 1, &n);
    if (e & 1) {
      trace.from_card(p, n);
    } else {
      trace.to_card(p, n);
    }
  }
  trace.flush();
  return 0;
}
