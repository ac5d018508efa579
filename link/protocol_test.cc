#include "link/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> v(const uint8_t *p, size_t n) { return std::vector<uint8_t>(p, p + n); }

std::vector<uint8_t> md5_of(const std::string &text) {
  uint8_t d[16];
  md5_digest(text.data(), text.size(), d);
  return v(d, 16);
}

std::string digest_text(const char *key, uint32_t seq, uint32_t id) {
  char text[64];
  int n = frame_digest_text(text, key, seq, id);
  EXPECT_EQ(n, static_cast<int>(strlen(text)));
  return std::string(text, static_cast<size_t>(n));
}

TEST(FrameHeader, FieldsAtTheirOffsetsLittleEndian) {
  FrameHeader h = {};
  h.magic = FRAME_MAGIC;
  h.id = 0x04030201;
  h.type = 0x0605;
  h.value = 0x0807;
  h.seq = 0x0c0b0a09;
  for (int i = 0; i < 16; i++) h.digest[i] = static_cast<uint8_t>(0xd0 + i);
  uint8_t wire[32];
  memset(wire, 0xee, sizeof wire);
  frame_header_encode(h, wire);
  const uint8_t expect[32] = {0x78, 0x56, 0x21, 0x43, 1,    2,    3,    4,    5,    6,    7,
                              8,    9,    10,   11,   12,   0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5,
                              0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf};
  EXPECT_EQ(v(wire, 32), v(expect, 32));

  FrameHeader back = frame_header_decode(wire, sizeof wire);
  EXPECT_EQ(back.magic, FRAME_MAGIC);
  EXPECT_EQ(back.id, h.id);
  EXPECT_EQ(back.type, h.type);
  EXPECT_EQ(back.value, h.value);
  EXPECT_EQ(back.seq, h.seq);
  EXPECT_EQ(v(back.digest, 16), v(h.digest, 16));
}

// Fields that lie beyond the received bytes read as zero, never as whatever
// follows in memory.
TEST(FrameHeader, ShortInputReadsZeroBeyondItsEnd) {
  uint8_t wire[32];
  memset(wire, 0xff, sizeof wire);
  FrameHeader h = frame_header_decode(wire, 10);
  EXPECT_EQ(h.magic, 0xffffffffu);
  EXPECT_EQ(h.id, 0xffffffffu);
  EXPECT_EQ(h.type, 0xffffu);
  EXPECT_EQ(h.value, 0u);
  EXPECT_EQ(h.seq, 0u);
  EXPECT_EQ(v(h.digest, 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(frame_header_decode(wire, 0).magic, 0u);
}

TEST(DigestText, KeyThenSignedSeqThenHexId) {
  // Key, seq and id apart, as written.
  // clang-format off
  struct Case {
    uint32_t seq, id;
    const char *text;
  } cases[] = {
      {7, 1005, "1237" "3ed"},
      {1005, 1005, "1231005" "3ed"},
      {0xFFFFFFFE, 2003, "123-2" "7d3"},
      {0x80000000, 1, "123-2147483648" "1"},
      {0x7FFFFFFF, 0, "1232147483647" "0"},
      {0, 0xFFFFFFFF, "1230" "ffffffff"},
  };
  // clang-format on
  for (const Case &c : cases) EXPECT_EQ(digest_text("123", c.seq, c.id), c.text);
  EXPECT_EQ(digest_text("", 1, 0xab), "1ab");
}

// The longest text is 63 characters; beyond that the text is cut, while the
// header digest still covers the whole text, so seq and id keep counting.
TEST(DigestText, OverlongKeyIsCutButDigestCoversEverything) {
  std::string key(59, 'k');
  EXPECT_EQ(digest_text(key.c_str(), 7, 0x3ed), key + "7" + "3ed");  // 63: fits
  std::string longer(100, 'k');
  std::string text = digest_text(longer.c_str(), 7, 0x3ed);
  EXPECT_EQ(text, longer.substr(0, 63));

  uint8_t d1[16], d2[16];
  frame_digest(d1, longer.c_str(), 7, 0x3ed);
  frame_digest(d2, longer.c_str(), 8, 0x3ed);
  EXPECT_EQ(v(d1, 16), md5_of(longer + "7" + "3ed"));
  EXPECT_NE(v(d1, 16), v(d2, 16));
}

TEST(FrameSign, KeepaliveOfChannel1005ByteForByte) {
  uint8_t msg[32];
  memset(msg, 0xaa, sizeof msg);
  frame_sign(msg, 1005, MSG_KEEPALIVE, 1005, "123");
  const uint8_t head[16] = {0x78, 0x56, 0x21, 0x43, 0xED, 0x03, 0x00, 0x00,
                            0x01, 0x00, 0x01, 0x00, 0xED, 0x03, 0x00, 0x00};
  EXPECT_EQ(v(msg, 16), v(head, 16));
  EXPECT_EQ(v(msg + 16, 16), md5_of(std::string("123") + "1005" + "3ed"));
}

TEST(FrameSign, SimDataOfChannel2003WithSeqMinusTwo) {
  uint8_t msg[32];
  frame_sign(msg, 2003, MSG_SIM_DATA, 0xFFFFFFFE, "secret");
  const uint8_t head[16] = {0x78, 0x56, 0x21, 0x43, 0xD3, 0x07, 0x00, 0x00,
                            0x00, 0x00, 0x01, 0x00, 0xFE, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(v(msg, 16), v(head, 16));
  EXPECT_EQ(v(msg + 16, 16), md5_of(std::string("secret") + "-2" + "7d3"));
}

// The keystream restarts for every message, so identical plain messages are
// identical on the wire, and one call restores the plain bytes.
TEST(FrameSign, EncipheredMessagesRepeatOnTheWire) {
  auto build = [](uint8_t *frame) {
    memset(frame, 0, FRAME_MAX);
    frame_sign(frame, 1001, MSG_SIM_DATA, 42, "123");
    const uint8_t body[] = {0x3B, 0x02, 0x14, 0x50};
    memcpy(frame + FRAME_HEADER_SIZE, body, sizeof body);
    return FRAME_HEADER_SIZE + sizeof body;
  };
  uint8_t plain[FRAME_MAX], a[FRAME_MAX], b[FRAME_MAX];
  size_t n = build(plain);
  build(a);
  build(b);
  rc4_crypt(a, n, "rc4key");
  rc4_crypt(b, n, "rc4key");
  EXPECT_EQ(v(a, n), v(b, n));
  EXPECT_NE(v(a, n), v(plain, n));
  rc4_crypt(a, n, "rc4key");
  EXPECT_EQ(v(a, n), v(plain, n));
}

TEST(Receiver, MagicMustBeTheFourWireBytes) {
  const uint8_t good[] = {0x78, 0x56, 0x21, 0x43, 0, 0, 0, 0, 1};
  EXPECT_TRUE(frame_magic_ok(good, sizeof good));
  EXPECT_TRUE(frame_magic_ok(good, 4));
  EXPECT_FALSE(frame_magic_ok(good, 3));
  EXPECT_FALSE(frame_magic_ok(good, 0));
  const uint8_t host_order[] = {0x43, 0x21, 0x56, 0x78};
  EXPECT_FALSE(frame_magic_ok(host_order, 4));
  for (int i = 0; i < 4; i++) {
    uint8_t bad[4] = {0x78, 0x56, 0x21, 0x43};
    bad[i] ^= 0x01;
    EXPECT_FALSE(frame_magic_ok(bad, 4)) << "byte " << i;
  }
}

TEST(Receiver, TypeComesFromByte8Alone) {
  uint8_t msg[32] = {0x78, 0x56, 0x21, 0x43};
  msg[8] = 0;
  msg[9] = 1;  // a type of 256 on a whole-field reading
  EXPECT_EQ(frame_type(msg, 32), MSG_SIM_DATA);
  msg[8] = 100;
  msg[9] = 0xff;
  EXPECT_EQ(frame_type(msg, 32), MSG_NET_CHECK);
  EXPECT_EQ(frame_type(msg, 9), MSG_NET_CHECK);
  EXPECT_EQ(frame_type(msg, 8), 0);  // byte 8 not received
}

TEST(Receiver, ActsOnExactlyTheDownlinkTypes) {
  const int acted[] = {0, 1, 50, 60, 92, 100, 200};
  for (int t = 0; t < 256; t++) {
    bool expect = std::find(std::begin(acted), std::end(acted), t) != std::end(acted);
    EXPECT_EQ(frame_type_acted(static_cast<uint8_t>(t)), expect) << "type " << t;
  }
}

// The facts the splitters of both sides rely on: which types start a
// message on the stream and how long a message of each type is.
TEST(Receiver, TypeTableGivesStreamStartsAndSizes) {
  const int starts[] = {0, 1, 10, 11, 50, 60, 92, 100, 200, 201};
  const int uplink[] = {0, 1, 10, 11, 93, 100, 201};
  for (int t = 0; t < 256; t++) {
    uint8_t type = static_cast<uint8_t>(t);
    EXPECT_EQ(msg_stream_start(type),
              std::find(std::begin(starts), std::end(starts), t) != std::end(starts))
        << t;
    EXPECT_EQ(msg_uplink(type),
              std::find(std::begin(uplink), std::end(uplink), t) != std::end(uplink))
        << t;
    size_t size = t == MSG_SIM_DATA ? 0 : t == MSG_NET_CHECK ? NET_CHECK_SIZE : FRAME_HEADER_SIZE;
    EXPECT_EQ(msg_fixed_size(type), size) << t;
  }
  EXPECT_STREQ(msg_type_info(MSG_STATE_QUERY)->name, "STATE_QUERY");
  EXPECT_EQ(msg_type_info(7), nullptr);
}

}  // namespace
