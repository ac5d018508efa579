// Test helper: the SRES and Kc a card of the board's card file must give to
// RUN GSM ALGORITHM for a RAND, computed by libosmocore.
//   expect_auth CARDFILE SLOT RANDHEX  ->  "SRESHEX KCHEX"
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "tools/server/cards.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: expect_auth CARDFILE SLOT RANDHEX\n");
    return 2;
  }
  std::map<uint32_t, tav::CardInfo> cards;
  std::string error;
  if (!tav::load_cards(argv[1], &cards, &error)) {
    fprintf(stderr, "expect_auth: %s\n", error.c_str());
    return 1;
  }
  auto it = cards.find(static_cast<uint32_t>(atoi(argv[2])));
  std::string hex = argv[3];
  if (it == cards.end() || hex.size() != 32) {
    fprintf(stderr, "expect_auth: no such slot, or a RAND that is not 16 bytes\n");
    return 1;
  }
  uint8_t rand[16];
  for (int i = 0; i < 16; ++i)
    rand[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  tav::Bytes sres, kc;
  if (!tav::expected_auth(it->second, rand, &sres, &kc, &error)) {
    fprintf(stderr, "expect_auth: %s\n", error.c_str());
    return 1;
  }
  for (uint8_t b : sres) printf("%02X", b);
  printf(" ");
  for (uint8_t b : kc) printf("%02X", b);
  printf("\n");
  return 0;
}
