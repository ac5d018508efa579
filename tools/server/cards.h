// The board's card file (CSV: slot,iccid,imsi,ki,algorithm,opc,spn,atr) and
// the answers a card of that file must give to RUN GSM ALGORITHM.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tools/server/wire.h"

namespace tav {

struct CardInfo {
  uint32_t slot = 0;
  std::string iccid, imsi, ki, algorithm, opc, spn, atr;
};

// Parses the file's text with the board's own card-file reader (a header
// row naming the columns, any order). False with a message naming the line
// on anything malformed.
bool parse_cards(std::string_view text, std::map<uint32_t, CardInfo> *out, std::string *error);
bool load_cards(const std::string &path, std::map<uint32_t, CardInfo> *out, std::string *error);

// SRES (4 bytes) and Kc (8 bytes) of a card for a RAND; false with a
// message when the algorithm is unknown or the keys are malformed.
bool expected_auth(const CardInfo &card, const uint8_t rand[16], Bytes *sres, Bytes *kc,
                   std::string *error);

}  // namespace tav
