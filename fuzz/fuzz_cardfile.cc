// The board's card file reader: any text. A file it accepts, written out
// again by the board's own writer, reads back as the same cards.
#include <cstdlib>
#include <string_view>

#include "tools/board/cardfile.h"

namespace {

bool same(const vsim::CardProfile &a, const vsim::CardProfile &b) {
  return a.slot == b.slot && a.iccid == b.iccid && a.imsi == b.imsi && a.ki == b.ki &&
         a.algorithm == b.algorithm &&
         (a.algorithm != vsim::Algorithm::Milenage || a.opc == b.opc) && a.spn == b.spn &&
         a.atr == b.atr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vsim::CardFile f =
      vsim::parse_card_file(std::string_view(reinterpret_cast<const char *>(data), size));
  if (!f.error.empty()) return 0;
  vsim::CardFile again = vsim::parse_card_file(vsim::format_card_file(f.cards));
  if (!again.error.empty() || again.cards.size() != f.cards.size()) abort();
  for (size_t i = 0; i < f.cards.size(); ++i)
    if (!same(f.cards[i], again.cards[i])) abort();
  return 0;
}
