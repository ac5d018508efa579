// The simulated card's T=0 side: any bytes from the terminal, in any
// split, with power and reset in between, on a COMP128v1 and on a Milenage
// card. Every emission the card makes holds bytes.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "tools/board/cardfile.h"
#include "tools/board/vsim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t settings = in.byte();
  vsim::Card card(vsim::default_card(1 + (settings & 1)));
  card.power_on();
  card.reset();
  while (!in.empty()) {
    uint8_t e = in.byte();
    switch (e % 8) {
      case 0:
        card.power_off();
        card.power_on();
        break;
      case 1:
        card.reset();
        break;
      default: {
        size_t n;
        const uint8_t *p = in.take(e / 8 + 1, &n);
        for (const vsim::Emission &em : card.feed(std::span<const uint8_t>(p, n)))
          if (em.bytes.empty()) abort();
        break;
      }
    }
  }
  return 0;
}
