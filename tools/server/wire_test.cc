#include "tools/server/wire.h"

#include <gtest/gtest.h>

namespace tav {
namespace {

Bytes uplink(uint32_t id, uint8_t type, uint32_t seq, Bytes body = {}, const std::string &rc4 = "") {
  return build_message(id, type, seq, 1, body.data(), body.size(), "123", rc4);
}

TEST(Wire, BuildAndParseWithDigest) {
  Bytes body = {0x90, 0x00};
  Bytes m = build_message(2003, MSG_SIM_DATA, 0xFFFFFFFE, 1, body.data(), body.size(), "123", "");
  ASSERT_EQ(m.size(), 34u);
  auto up = parse_uplink(m.data(), m.size(), "123");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->header.id, 2003u);
  EXPECT_EQ(up->header.seq, 0xFFFFFFFEu);
  EXPECT_EQ(up->type, MSG_SIM_DATA);
  EXPECT_EQ(up->body, body);
  EXPECT_TRUE(up->digest_ok);
  // Another key, or one changed header byte, breaks the digest.
  EXPECT_FALSE(parse_uplink(m.data(), m.size(), "124")->digest_ok);
  m[12] ^= 1;
  EXPECT_FALSE(parse_uplink(m.data(), m.size(), "123")->digest_ok);
  // No magic, or shorter than a header: not a message.
  m[0] = 0;
  EXPECT_FALSE(parse_uplink(m.data(), m.size(), "123"));
  EXPECT_FALSE(parse_uplink(m.data(), 31, "123"));
}

TEST(Wire, PowerRequestCarriesItsValue) {
  Bytes m = build_message(7, MSG_POWER_CTRL, 0, 0, nullptr, 0, "123", "");
  EXPECT_EQ(get_le16(m.data() + 10), 0);
  m = build_message(7, MSG_POWER_CTRL, 0, 1, nullptr, 0, "123", "");
  EXPECT_EQ(get_le16(m.data() + 10), 1);
}

// The stream of a TCP channel: a keepalive, card data, a report, card data
// again, in one piece; cut into every chunk size, with and without RC4.
TEST(Splitter, CutsEveryChunkingOfAStream) {
  for (std::string rc4 : {"", "secret"}) {
    std::vector<Bytes> msgs = {uplink(5, MSG_KEEPALIVE, 5), uplink(5, MSG_SIM_DATA, 77, {0x3B, 0x02, 0x14, 0x50}),
                               uplink(5, MSG_SIM_ON, 5), uplink(5, MSG_NET_CHECK, 9, {1, 2, 3, 4, 5, 6, 7, 8}),
                               uplink(5, MSG_SIM_DATA, 78, {0x9F, 0x0F})};
    Bytes stream;
    for (auto &m : msgs) {
      Bytes w = rc4_copy(m.data(), m.size(), rc4);
      stream.insert(stream.end(), w.begin(), w.end());
    }
    for (size_t chunk : {1u, 7u, 32u, 33u, 100u, 1000u}) {
      SCOPED_TRACE("rc4 '" + rc4 + "' chunk " + std::to_string(chunk));
      StreamSplitter s(rc4);
      std::vector<Bytes> got;
      for (size_t i = 0; i < stream.size(); i += chunk) {
        s.feed(stream.data() + i, std::min(chunk, stream.size() - i));
        while (auto m = s.next()) got.push_back(*m);
      }
      // The last card data has no header behind it: it comes out on flush.
      ASSERT_EQ(got.size(), msgs.size() - 1);
      auto last = s.flush();
      ASSERT_TRUE(last);
      got.push_back(*last);
      EXPECT_EQ(got, msgs);
      EXPECT_EQ(s.dropped(), 0u);
    }
  }
}

TEST(Splitter, DropsBytesBeforeAHeaderAndUnknownTypes) {
  StreamSplitter s;
  Bytes junk = {1, 2, 3, 0x78, 0x56, 0x21, 0x43, 0, 0, 0, 0, 99};  // magic with type 99
  Bytes ka = uplink(9, MSG_KEEPALIVE, 9);
  s.feed(junk.data(), junk.size());
  s.feed(ka.data(), ka.size());
  auto m = s.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, ka);
  EXPECT_EQ(s.dropped(), junk.size());
}

TEST(Hex, RoundTripAndRejects) {
  EXPECT_EQ(to_hex(*from_hex("A0 a4:00")), "a0a400");
  EXPECT_FALSE(from_hex("a"));
  EXPECT_FALSE(from_hex("zz"));
}

}  // namespace
}  // namespace tav
