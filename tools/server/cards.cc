#include "tools/server/cards.h"

#include "tools/board/cardfile.h"
#include "tools/board/vsim.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace tav {

bool parse_cards(std::string_view text, std::map<uint32_t, CardInfo> *out, std::string *error) {
  // The board's own reader: the same columns, checks and messages.
  vsim::CardFile file = vsim::parse_card_file(text);
  // Checked before the loop, so a rejected file leaves *out as it was.
  if (!file.error.empty()) {
    *error = file.error;
    return false;
  }
  // Adds to *out: entries already there stay, unless a card of the same slot replaces them.
  for (const vsim::CardProfile &p : file.cards) {
    CardInfo c;
    c.slot = static_cast<uint32_t>(p.slot);
    c.iccid = p.iccid;
    c.imsi = p.imsi;
    c.ki = vsim::to_hex(vsim::Bytes(p.ki.begin(), p.ki.end()));
    c.algorithm = p.algorithm == vsim::Algorithm::Milenage ? "milenage" : "comp128v1";
    // For comp128v1 opc stays empty; expected_auth reads it only for Milenage.
    if (p.algorithm == vsim::Algorithm::Milenage)
      c.opc = vsim::to_hex(vsim::Bytes(p.opc.begin(), p.opc.end()));
    c.spn = p.spn;
    c.atr = vsim::to_hex(p.atr);
    (*out)[c.slot] = std::move(c);
  }
  return true;
}

bool load_cards(const std::string &path, std::map<uint32_t, CardInfo> *out, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (!parse_cards(ss.str(), out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool expected_auth(const CardInfo &card, const uint8_t rand[16], Bytes *sres, Bytes *kc,
                   std::string *error) {
  // The card's own computation: the board's virtual card answers with it.
  const std::string slot = "slot " + std::to_string(card.slot) + ": ";
  vsim::CardProfile profile;
  auto ki = from_hex(card.ki);
  if (!ki || ki->size() != 16) {
    *error = slot + "Ki is not 16 hex bytes";
    return false;
  }
  std::copy(ki->begin(), ki->end(), profile.ki.begin());
  if (card.algorithm == "milenage") {
    auto opc = from_hex(card.opc);
    if (!opc || opc->size() != 16) {
      *error = slot + "OPc is not 16 hex bytes";
      return false;
    }
    profile.algorithm = vsim::Algorithm::Milenage;
    std::copy(opc->begin(), opc->end(), profile.opc.begin());
  } else if (card.algorithm == "comp128v1") {
    profile.algorithm = vsim::Algorithm::Comp128v1;
  } else {
    *error = slot + "unknown algorithm " + card.algorithm;
    return false;
  }
  Bytes out = vsim::run_gsm_algorithm(profile, std::span<const uint8_t, 16>(rand, 16));
  if (out.size() != 12) {
    *error = slot + "cannot compute the authentication vector";
    return false;
  }
  sres->assign(out.begin(), out.begin() + 4);
  kc->assign(out.begin() + 4, out.end());
  return true;
}

}  // namespace tav
