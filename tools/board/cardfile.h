// Card files: which virtual card sits in which slot.
//
//   slot,iccid,imsi,ki,algorithm,opc,spn,atr
//   1,8988001010000000013,001010000000001,5a77...,comp128v1,,Tav Test,
//
// A header row names the columns (any order; slot, iccid, imsi, ki and
// algorithm are required). Empty lines and lines starting with '#' are
// skipped. Hex fields are written without spaces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/board/vsim.h"
#include "tools/hex.h"

namespace vsim {

struct CardFile {
  std::vector<CardProfile> cards;  // in file order
  std::string error;               // "line N: reason"; empty when parsed
};

CardFile parse_card_file(std::string_view text);
// The defaults of slot 1..128 on test network 001-01: IMSI 00101..., ICCID
// 8988..., a distinct Ki per slot; odd slots COMP128v1, even slots Milenage.
CardProfile default_card(int slot);
// The cards as a card file, header included.
std::string format_card_file(const std::vector<CardProfile> &cards);

using tools::to_hex;

}  // namespace vsim
