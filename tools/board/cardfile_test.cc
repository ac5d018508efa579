/*
 * Exercises the card file parser, the default cards and the writer through their public functions.
 * One test reads a hand-written file, one sends the default cards through format_card_file and
 * back, and one runs a table of bad texts. The table compares complete error strings, so rewording
 * a message in the parser means changing it here too.
 */
#include "tools/board/cardfile.h"

#include <gtest/gtest.h>

namespace vsim {
namespace {

// The bytes count up from 00 to 0f, so each value equals its index and ki[15] must read 0x0F.
const char *KI = "000102030405060708090a0b0c0d0e0f";
const char *OPC = "cd63cb71954a9f4e48a5994e37a02baf";

// The two rows also cover both ICCID length limits (18 and 20 digits), the highest slot, a capital
// in "Milenage", and LF next to CRLF line ends.
TEST(CardFile, ParsesColumnsInAnyOrderWithCommentsAndCrlf) {
  std::string text = std::string("# two cards\r\n") +
                     "imsi,slot,ki,algorithm,opc,iccid,spn,atr\r\n" + "\r\n" +
                     "001010000000007,7," + KI + ",comp128v1,,898800101000000007,My Net,\r\n" +
                     "# a comment between rows\n" + "001019999999999,128," + KI + ",Milenage," +
                     OPC + ",89880010100000001289,,3b021450\n";
  CardFile f = parse_card_file(text);
  ASSERT_EQ(f.error, "");
  // ASSERT ends the test on a wrong count, since the indexing below would run out of bounds.
  ASSERT_EQ(f.cards.size(), 2u);
  EXPECT_EQ(f.cards[0].slot, 7);
  EXPECT_EQ(f.cards[0].imsi, "001010000000007");
  EXPECT_EQ(f.cards[0].iccid, "898800101000000007");
  EXPECT_EQ(f.cards[0].spn, "My Net");
  EXPECT_EQ(f.cards[0].algorithm, Algorithm::Comp128v1);
  EXPECT_EQ(f.cards[0].ki[15], 0x0F);
  // The row ends in a comma and a carriage return; trimming the latter leaves an empty eighth
  // field, not a missing one.
  EXPECT_TRUE(f.cards[0].atr.empty());
  EXPECT_EQ(f.cards[1].slot, 128);
  EXPECT_EQ(f.cards[1].algorithm, Algorithm::Milenage);
  EXPECT_EQ(to_hex(Bytes(f.cards[1].opc.begin(), f.cards[1].opc.end())), OPC);
  // Format byte 02 announces no interface bytes and two historical ones, so the length must be 1 +
  // 1 + 2 = 4.
  EXPECT_EQ(f.cards[1].atr, (Bytes{0x3B, 0x02, 0x14, 0x50}));
}

TEST(CardFile, DefaultsAreDistinctAndRoundTrip) {
  std::vector<CardProfile> cards;
  // Slot s lands at index s - 1, so cards[127] is slot 128.
  for (int s = 1; s <= 128; ++s) cards.push_back(default_card(s));
  EXPECT_EQ(cards[0].imsi, "001010000000001");
  EXPECT_EQ(cards[127].imsi, "001010000000128");
  EXPECT_EQ(cards[0].iccid.substr(0, 4), "8988");
  // Nine fixed digits, nine for the slot and one check digit.
  EXPECT_EQ(cards[0].iccid.size(), 19u);
  for (int s = 1; s < 128; ++s) {
    EXPECT_NE(cards[0].ki, cards[size_t(s)].ki) << s;
    EXPECT_NE(cards[0].iccid, cards[size_t(s)].iccid) << s;
  }
  CardFile back = parse_card_file(format_card_file(cards));
  // Passing here also shows that the 128 slot numbers differ, since a repeat is refused.
  ASSERT_EQ(back.error, "");
  ASSERT_EQ(back.cards.size(), 128u);
  for (size_t i = 0; i < 128; ++i) {
    EXPECT_EQ(back.cards[i].iccid, cards[i].iccid);
    EXPECT_EQ(back.cards[i].imsi, cards[i].imsi);
    EXPECT_EQ(back.cards[i].ki, cards[i].ki);
    EXPECT_EQ(back.cards[i].algorithm, cards[i].algorithm);
    EXPECT_EQ(back.cards[i].opc, cards[i].opc);
    EXPECT_EQ(back.cards[i].spn, cards[i].spn);
  }
}

TEST(CardFile, RefusesMalformedLinesWithTheirNumber) {
  const std::string header = "slot,iccid,imsi,ki,algorithm,opc,spn,atr\n";
  auto row = [](std::string slot, std::string iccid, std::string imsi, std::string ki,
                std::string algo, std::string opc, std::string spn, std::string atr) {
    return slot + "," + iccid + "," + imsi + "," + ki + "," + algo + "," + opc + "," + spn + "," +
           atr + "\n";
  };
  // The bad rows below each spoil one field of this one. parse_row stops at its first reason, so a
  // second bad field could hide the one under test.
  const std::string good =
      row("1", "898800101000000001", "001010000000001", KI, "comp128v1", "", "", "");
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "empty file, no header row"},
      {"\n \n", "empty file, no header row"},
      {"# only a comment\n", "line 1: no header row"},
      {"slot,iccid,imsi,ki\n", "line 1: the header has no column 'algorithm'"},
      {"slot,iccid,imsi,ki,algorithm,pin\n", "line 1: unknown column 'pin' in the header"},
      {"slot,slot,iccid,imsi,ki,algorithm\n", "line 1: column 'slot' appears twice in the header"},
      {header + good + "2,898800101000000002\n", "line 3: 2 fields, the header has 8"},
      {header + row("0", "898800101000000001", "001010000000001", KI, "comp128v1", "", "", ""),
       "line 2: slot must be a number from 1 to 128, got '0'"},
      {header + row("129", "898800101000000001", "001010000000001", KI, "comp128v1", "", "", ""),
       "line 2: slot must be a number from 1 to 128, got '129'"},
      {header + "\n# c\n" + good + good, "line 5: slot 1 is already given on line 4"},
      {header + row("1", "8988x0101000000001", "001010000000001", KI, "comp128v1", "", "", ""),
       "line 2: iccid must be 18 to 20 decimal digits"},
      {header + row("1", "898800101000000001", "00101", KI, "comp128v1", "", "", ""),
       "line 2: imsi must be 6 to 15 decimal digits"},
      {header + row("1", "898800101000000001", "001010000000001", "0011", "comp128v1", "", "", ""),
       "line 2: ki must be 32 hex digits"},
      {header + row("1", "898800101000000001", "001010000000001", KI, "xor", "", "", ""),
       "line 2: algorithm must be comp128v1 or milenage, got 'xor'"},
      {header + row("1", "898800101000000001", "001010000000001", KI, "milenage", "", "", ""),
       "line 2: opc must be 32 hex digits"},
      {header + row("1", "898800101000000001", "001010000000001", KI, "comp128v1", OPC, "", ""),
       "line 2: opc is only for milenage"},
      {header + row("1", "898800101000000001", "001010000000001", KI, "comp128v1", "",
                    "Seventeen chars!!", ""),
       "line 2: spn is longer than 16 characters"},
      {header + row("1", "898800101000000001", "001010000000001", KI, "comp128v1", "", "", "3b 02"),
       "line 2: atr must be hex digits without spaces"},
      {header +
           row("1", "898800101000000001", "001010000000001", KI, "comp128v1", "", "", "3f021450"),
       "line 2: atr must begin with 3B (direct convention)"},
      {header +
           row("1", "898800101000000001", "001010000000001", KI, "comp128v1", "", "", "3b0314"),
       "line 2: atr length does not match its format byte and interface bytes"},
  };
  for (const Case &k : cases) {
    CardFile f = parse_card_file(k.text);
    // EXPECT lets the remaining cases run after a mismatch, and the printed text shows which case
    // failed.
    EXPECT_EQ(f.error, k.error) << k.text;
  }
}

}  // namespace
}  // namespace vsim
