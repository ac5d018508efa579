#include "tools/gsmtap/t0_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/hex.h"

namespace tav_trace {
namespace {

Bytes hex(const std::string &s) {
  auto b = tools::from_hex(s, " ");
  EXPECT_TRUE(b) << s;
  return b.value_or(Bytes{});
}

std::string text(const Bytes &b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// One step of a line: bytes to the card (">") or from it ("<").
struct Step {
  char dir;
  const char *bytes;
};

struct Case {
  const char *name;
  std::vector<Step> line;
  std::vector<std::string> apdus;  // what comes out, in order
};

std::vector<std::string> run(const std::vector<Step> &line) {
  std::vector<std::string> out;
  T0Trace t([&](const SimExchange &ex) { out.push_back(text(ex.apdu())); });
  for (const Step &s : line) {
    Bytes b = hex(s.bytes);
    if (s.dir == '>')
      t.to_card(b.data(), b.size());
    else
      t.from_card(b.data(), b.size());
  }
  t.flush();
  return out;
}

TEST(T0Trace, PutsEachExchangeTogetherInEitherOrderOfTheLine) {
  const Case cases[] = {
      // The server's view: a command goes with its data, the card's answer
      // comes in one batch.
      {"select, server side", {{'>', "a0a40000023f00"}, {'<', "a49f16"}}, {"a0a40000023f009f16"}},
      // The card's view: the data follows the acknowledgement.
      {"select, card side",
       {{'>', "a0a4000002"}, {'<', "a4"}, {'>', "3f00"}, {'<', "9f16"}},
       {"a0a40000023f009f16"}},
      {"read binary with NULL bytes, cut anywhere",
       {{'>', "a0b0"},
        {'>', "000009"},
        {'<', "60b008"},
        {'<', "0910101032547698"},
        {'<', "90"},
        {'<', "00"}},
       {"a0b00000090809101010325476989000"}},
      {"response byte by byte on INS' complement",
       {{'>', "a0b0000002"}, {'<', "4f"}, {'<', "11"}, {'<', "4f"}, {'<', "22"}, {'<', "9000"}},
       {"a0b000000211229000"}},
      {"run gsm algorithm with its get response",
       {{'>', "a08800001000112233445566778899aabbccddeeff"},
        {'<', "88"},
        {'<', "60"},
        {'<', "9f0c"},
        {'>', "a0c000000c"},
        {'<', "c0112233440102030405060708"},
        {'<', "9000"}},
       {"a08800001000112233445566778899aabbccddeeff1122334401020304050607089000"}},
      {"a 9f xx answer without get response comes out before the next command",
       {{'>', "a0a40000027f20"}, {'<', "a49f16"}, {'>', "a0a40000026f07"}, {'<', "a49f0f"}},
       {"a0a40000027f209f16", "a0a40000026f079f0f"}},
      {"error status", {{'>', "a0a40000026fff"}, {'<', "a49404"}}, {"a0a40000026fff9404"}},
      {"PPS and answer-to-reset are skipped",
       {{'<', "3b9f94801fc78031e073fe211b63"},
        {'>', "ff10947b"},
        {'<', "ff1011fe"},
        {'>', "a0f2000016"},
        {'<', "f2"},
        {'<', "00112233445566778899aabbccddeeff0011223344559000"}},
       {"a0f200001600112233445566778899aabbccddeeff00112233445590"
        "00"}},
      {"a reset in the middle of a command drops it",
       {{'>', "a0a4000002"}, {'<', "3b9f94"}, {'>', "a0a40000023f00"}, {'<', "a49f16"}},
       {"a0a40000023f009f16"}},
      {"a reset while a command waits for its get response lets it out",
       {{'>', "a0a40000023f00"}, {'<', "a49f16"}, {'<', "3b9f"}},
       {"a0a40000023f009f16"}},
  };
  for (const Case &c : cases) EXPECT_EQ(run(c.line), c.apdus) << c.name;
}

}  // namespace
}  // namespace tav_trace
