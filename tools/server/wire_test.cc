#include "tools/server/wire.h"

#include <gtest/gtest.h>

namespace tav {
namespace {

Bytes uplink(uint32_t id, uint8_t type, uint32_t seq, Bytes body = {},
             const std::string &rc4 = "") {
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
    std::vector<Bytes> msgs = {uplink(5, MSG_KEEPALIVE, 5),
                               uplink(5, MSG_SIM_DATA, 77, {0x3B, 0x02, 0x14, 0x50}),
                               uplink(5, MSG_SIM_ON, 5),
                               uplink(5, MSG_NET_CHECK, 9, {1, 2, 3, 4, 5, 6, 7, 8}),
                               uplink(5, MSG_SIM_DATA, 78, Bytes(FRAME_MAX_BODY, 0x9F)),
                               uplink(5, MSG_SIM_DATA, 79, {0x9F, 0x0F})};
    Bytes stream;
    for (auto &m : msgs) {
      Bytes w = rc4_copy(m.data(), m.size(), rc4);
      stream.insert(stream.end(), w.begin(), w.end());
    }
    for (size_t chunk : {1u, 7u, 32u, 33u, 100u, 511u, 513u, 1000u, 4096u}) {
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

// Pseudo-random bytes without the byte a header starts with (the magic's
// first byte as it is on the wire): no header among them.
Bytes garbage(size_t len, uint8_t magic0 = 0x78) {
  Bytes g(len);
  uint32_t x = 1;
  for (auto &b : g) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
    if (b == magic0) b = static_cast<uint8_t>(magic0 + 1);
  }
  return g;
}

// One header, then 16 MiB that never holds another, in 4 KiB reads: the
// message ends at the longest size, the rest is dropped as it comes, each
// byte is tried for a header about once and the held bytes stay bounded.
TEST(Splitter, EndlessMessageIsCutAndTheRestDroppedInLinearWork) {
  for (std::string rc4 : {"", "k"}) {
    SCOPED_TRACE("rc4 '" + rc4 + "'");
    StreamSplitter s(rc4);
    Bytes head = uplink(5, MSG_SIM_DATA, 1, {}, rc4);
    Bytes g = garbage(4096, head[0]);
    const size_t total = 16u << 20;
    std::vector<Bytes> got;
    size_t max_held = 0;
    s.feed(head.data(), head.size());
    for (size_t fed = 0; fed < total; fed += g.size()) {
      s.feed(g.data(), g.size());
      while (auto m = s.next()) got.push_back(*m);
      max_held = std::max(max_held, s.pending());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), SPLITTER_MESSAGE_MAX);
    EXPECT_EQ(Bytes(got[0].begin(), got[0].begin() + 32), rc4_copy(head.data(), 32, rc4));
    EXPECT_LE(max_held, SPLITTER_HOLD_MAX);
    EXPECT_EQ(s.dropped() + s.pending() + SPLITTER_MESSAGE_MAX, head.size() + total);
    EXPECT_LE(s.scanned(), head.size() + total + total / g.size() * 2);
  }
}

// A message at its longest followed by garbage: the message comes out
// whole, the garbage is counted, the next header is found.
TEST(Splitter, GarbageAfterALongestMessageIsDroppedUpToTheNextHeader) {
  Bytes full = uplink(5, MSG_SIM_DATA, 1, Bytes(FRAME_MAX_BODY, 0x55));
  Bytes junk = garbage(3000);
  Bytes ka = uplink(5, MSG_KEEPALIVE, 5);
  Bytes stream = full;
  stream.insert(stream.end(), junk.begin(), junk.end());
  stream.insert(stream.end(), ka.begin(), ka.end());
  for (size_t chunk : {1u, 9u, 4096u}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    StreamSplitter s;
    std::vector<Bytes> got;
    for (size_t i = 0; i < stream.size(); i += chunk) {
      s.feed(stream.data() + i, std::min(chunk, stream.size() - i));
      while (auto m = s.next()) got.push_back(*m);
      EXPECT_LE(s.pending(), SPLITTER_HOLD_MAX);
    }
    EXPECT_EQ(got, (std::vector<Bytes>{full, ka}));
    EXPECT_EQ(s.dropped(), junk.size());
  }
}

TEST(Hex, RoundTripAndRejects) {
  EXPECT_EQ(to_hex(*from_hex("A0 a4:00")), "a0a400");
  EXPECT_FALSE(from_hex("a"));
  EXPECT_FALSE(from_hex("zz"));
}

}  // namespace
}  // namespace tav
