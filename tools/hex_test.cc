/*
 * Checks the hex writer and reader against fixed byte strings, including empty input and the texts
 * the reader must refuse.
 */
#include "tools/hex.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(Hex, WritesEitherCase) {
  // 0x00 must give both its digits, and the letters in the other three bytes show the case.
  const std::vector<uint8_t> b = {0x00, 0x3b, 0xa0, 0xff};
  EXPECT_EQ(to_hex(b), "003ba0ff");
  EXPECT_EQ(to_hex(b, HexCase::Upper), "003BA0FF");
  EXPECT_EQ(to_hex(nullptr, 0), "");
}

TEST(Hex, ReadsDigitsAndOnlyTheSeparatorsItIsGiven) {
  struct Case {
    const char *text, *skip;
    // nullopt means refused, which is not the same as the empty vector that empty text gives.
    std::optional<std::vector<uint8_t>> want;
  } cases[] = {
      {"A0a4ff", "", std::vector<uint8_t>{0xa0, 0xa4, 0xff}},
      {"", "", std::vector<uint8_t>{}},
      {"a0 a4", "", std::nullopt},
      {"a0 a4:00", " :", std::vector<uint8_t>{0xa0, 0xa4, 0x00}},
      {"a 0", " ", std::vector<uint8_t>{0xa0}},  // a separator may split a byte
      {"a0a", "", std::nullopt},
      {"zz", "", std::nullopt},
      {"0x12", "", std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(from_hex(c.text, c.skip), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace tools
