/*
 * Runs a table of APDUs through t0_command() and compares case, header and data, or expects a
 * refusal that gives a reason.
 */
#include "tools/pcsc/tpdu.h"

#include <gtest/gtest.h>

namespace tav {
namespace {

struct Case {
  std::vector<uint8_t> apdu;
  int apdu_case;  // 0: refused
  std::vector<uint8_t> header;
  std::vector<uint8_t> data;
};

TEST(T0Command, EachCaseBecomesHeaderAndData) {
  const Case cases[] = {
      {{0xA0, 0xA4, 0, 0}, 1, {0xA0, 0xA4, 0, 0, 0}, {}},
      {{0xA0, 0xB0, 0, 0, 9}, 2, {0xA0, 0xB0, 0, 0, 9}, {}},
      {{0xA0, 0xB0, 0, 0, 0}, 2, {0xA0, 0xB0, 0, 0, 0}, {}},  // Le 0 asks 256 bytes
      {{0xA0, 0xA4, 0, 0, 2, 0x3F, 0}, 3, {0xA0, 0xA4, 0, 0, 2}, {0x3F, 0}},
      {{0x00, 0xA4, 0, 4, 2, 0x3F, 0, 0},
       4,
       {0x00, 0xA4, 0, 4, 2},
       {0x3F, 0}},  // Le dropped: GET RESPONSE fetches
      {{0xA0, 0xA4}, 0, {}, {}},
      {{0xA0, 0xA4, 0, 0, 2, 0x3F}, 0, {}, {}},           // Lc longer than the data
      {{0xA0, 0xA4, 0, 0, 1, 0x3F, 0, 0, 0}, 0, {}, {}},  // longer than Lc and Le
      {{0x00, 0xB0, 0, 0, 0, 0x01, 0x00}, 0, {}, {}},     // extended length
  };
  for (const Case &c : cases) {
    std::string error;
    auto cmd = t0_command(c.apdu.data(), c.apdu.size(), &error);
    SCOPED_TRACE(testing::PrintToString(c.apdu));
    if (c.apdu_case == 0) {
      EXPECT_FALSE(cmd);
      EXPECT_FALSE(error.empty());
      continue;
    }
    // An ASSERT, since the lines below dereference the optional; a failure here ends the test, and
    // later rows do not run.
    ASSERT_TRUE(cmd) << error;
    EXPECT_EQ(cmd->apdu_case, c.apdu_case);
    // All five bytes are compared, so a four-byte command must show a fifth byte of 0 and a case 4
    // command must keep its Lc there.
    EXPECT_EQ(std::vector<uint8_t>(cmd->header, cmd->header + 5), c.header);
    EXPECT_EQ(cmd->data, c.data);
  }
}

}  // namespace
}  // namespace tav
