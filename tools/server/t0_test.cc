/*
 * Plays the card's side against T0Terminal byte by byte and checks what the terminal sends and
 * reports, then checks the helpers for answer-to-reset, PPS and EF contents on fixed byte strings.
 * Script records the command from start(), and card() adds another message whenever a fed byte
 * makes the terminal return Send, so sent is the whole outgoing conversation in order. Time stands
 * still unless a test assigns now, which makes the timeout limits exact.
 */
#include "tools/server/t0.h"

#include <gtest/gtest.h>

namespace tav {
namespace {

// Feeds a scripted card's bytes; collects what the terminal sends next.
struct Script {
  T0Terminal t;
  std::vector<Bytes> sent;
  // Step of the latest byte only: a Send in the middle of a chunk is overwritten by the byte after
  // it, but its message stays in sent.
  T0Terminal::Step last = T0Terminal::Step::Waiting;
  int64_t now = 0;

  void start(const Apdu &a, int64_t timeout = 1000) {
    Bytes out;
    t.start(a, now, timeout, &out);
    sent.push_back(out);
  }
  void card(const Bytes &bytes) {
    for (uint8_t b : bytes) {
      Bytes out;
      last = t.feed(b, now, &out);
      if (last == T0Terminal::Step::Send) sent.push_back(out);
    }
  }
};

TEST(T0, CommandWithDataGoesAsOneMessage) {
  EXPECT_EQ(apdu_select(0x3F00).wire(), (Bytes{0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}));
  uint8_t rand[16] = {0x39};
  Bytes w = apdu_run_gsm(rand).wire();
  // 5 header bytes and the 16 of rand; P3 at w[4] is therefore 0x10.
  ASSERT_EQ(w.size(), 21u);
  EXPECT_EQ((Bytes{w[0], w[1], w[4], w[5]}), (Bytes{0xA0, 0x88, 0x10, 0x39}));
}

// The card's answers as the daemon passes them up: the INS that asks for
// data already sent, NULL bytes, 9F xx, split anywhere.
TEST(T0, FollowsProcedureBytes) {
  struct Case {
    const char *name;
    Apdu apdu;
    std::vector<Bytes> card;   // after the command
    std::vector<Bytes> card2;  // after the GET RESPONSE, if one is due
    Bytes data;
    uint16_t sw, first_sw;
  };
  uint8_t rand[16] = {};
  // 0x4F is the complement of INS 0xB0 and asks for a single byte, so it must come again before
  // the second one. A NULL (0x60) is skipped before the INS as well as between data and status.
  std::vector<Case> cases = {
      {"read binary",
       apdu_read_binary(3),
       {{0xB0, 1, 2}, {3, 0x90, 0x00}},
       {},
       {1, 2, 3},
       0x9000,
       0x9000},
      {"null bytes",
       apdu_read_binary(2),
       {{0x60}, {0x60, 0xB0, 7}, {8, 0x60, 0x90}, {0x00}},
       {},
       {7, 8},
       0x9000,
       0x9000},
      {"one byte at a time",
       apdu_read_binary(2),
       {{0x4F, 7, 0x4F, 8, 0x90, 0x00}},
       {},
       {7, 8},
       0x9000,
       0x9000},
      {"select, get response",
       apdu_select(0x2FE2),
       {{0x9F, 0x03}},
       {{0xC0, 0, 0, 0, 0x90, 0x00}},
       {0, 0, 0},
       0x9000,
       0x9F03},
      {"run gsm",
       apdu_run_gsm(rand),
       {{0x88}, {0x60, 0x9F}, {0x0C}},
       {{0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x90, 0x00}},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       0x9000,
       0x9F0C},
      {"error status", apdu_select(0x6F46), {{0x94, 0x04}}, {}, {}, 0x9404, 0x9404},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.start(c.apdu);
    for (const auto &b : c.card) s.card(b);
    if (!c.card2.empty()) {
      ASSERT_EQ(s.last, T0Terminal::Step::Send);
      ASSERT_EQ(s.sent.size(), 2u);
      // P3 of the GET RESPONSE is the low byte of the first status: 9F 0C asks for 12 bytes.
      EXPECT_EQ(s.sent[1],
                (Bytes{0xA0, 0xC0, 0x00, 0x00, static_cast<uint8_t>(c.first_sw & 0xFF)}));
      for (const auto &b : c.card2) s.card(b);
    }
    ASSERT_EQ(s.last, T0Terminal::Step::Done);
    EXPECT_TRUE(s.t.result().ok) << s.t.result().error;
    EXPECT_EQ(s.t.result().data, c.data);
    EXPECT_EQ(s.t.result().sw, c.sw);
    EXPECT_EQ(s.t.result().first_sw, c.first_sw);
    EXPECT_FALSE(s.t.busy());
  }
}

TEST(T0, WrongLengthIsAskedAgainOnce) {
  Script s;
  s.start(apdu_read_binary(20));
  // 6C carries the right length in its second byte, so the same READ BINARY goes out with P3 2 in
  // place of 20.
  s.card({0x6C, 0x02});
  ASSERT_EQ(s.sent.size(), 2u);
  EXPECT_EQ(s.sent[1], (Bytes{0xA0, 0xB0, 0, 0, 2}));
  s.card({0xB0, 5, 6, 0x90, 0x00});
  EXPECT_EQ(s.t.result().data, (Bytes{5, 6}));
}

TEST(T0, TimeLimitAndNullRestartingIt) {
  Script s;
  s.start(apdu_read_binary(2), 1000);
  s.now = 900;
  EXPECT_EQ(s.t.tick(s.now), T0Terminal::Step::Waiting);
  // Fed at 900, the NULL moves the deadline from 1000 to 1900. 1800 is then still in time, and
  // reaching 1900 exactly already counts as expired.
  s.card({0x60});  // the card asks for more time
  s.now = 1800;
  EXPECT_EQ(s.t.tick(s.now), T0Terminal::Step::Waiting);
  s.now = 1900;
  EXPECT_EQ(s.t.tick(s.now), T0Terminal::Step::Done);
  EXPECT_FALSE(s.t.result().ok);
  EXPECT_EQ(s.t.result().error, "timeout");
}

TEST(T0, UnexpectedProcedureByteFails) {
  Script s;
  s.start(apdu_read_binary(2));
  // Neither INS 0xB0, its complement 0x4F, NULL nor the first byte of a status word.
  s.card({0x12});
  EXPECT_EQ(s.last, T0Terminal::Step::Done);
  EXPECT_EQ(s.t.result().error, "unexpected procedure byte 12");
  s.card({0x90});  // nothing is running: counted, not taken
  EXPECT_EQ(s.t.stray_bytes(), 1u);
}

TEST(Atr, Length) {
  struct Case {
    Bytes atr;
    int len;
  };
  // The second byte gives the layout: its low nibble counts historical bytes, its high nibble
  // flags interface bytes. 02 means 2 + 2 = 4 bytes in all; 16 adds TA1 and has six historical
  // bytes, so 2 + 1 + 6 = 9.
  std::vector<Case> cases = {
      {{0x3B, 0x02, 0x14, 0x50}, 4},
      {{0x3B, 0x02, 0x14}, 0},
      {{0x3B, 0x16, 0x94, 0x71, 0x01, 0x01, 0x05, 0x02, 0x00}, 9},
      {{0x3B, 0x16, 0x94, 0x71}, 0},
      // TD1 names T=1: a check byte follows the historical bytes.
      {{0x3B, 0x80, 0x01, 0x81}, 4},
      {{0x3B, 0x80, 0x01}, 0},
      {{0x9F, 0x0F}, -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(atr_length(c.atr.data(), c.atr.size()), c.len) << to_hex(c.atr);
  // TA1 is found although the historical bytes have not arrived; in the next case the high nibble
  // of 02 is 0, so the default applies.
  EXPECT_EQ(atr_ta1({0x3B, 0x16, 0x94}), 0x94);
  EXPECT_EQ(atr_ta1({0x3B, 0x02, 0x14, 0x50}), 0x11);
}

TEST(Pps, RequestAndResponse) {
  EXPECT_EQ(pps_request(std::nullopt), (Bytes{0xFF, 0x00, 0xFF}));
  // PCK makes the XOR of all bytes zero: FF ^ 10 ^ 11 = FE.
  EXPECT_EQ(pps_request(0x11), (Bytes{0xFF, 0x10, 0x11, 0xFE}));
  bool valid;
  // The trailing AA belongs to whatever follows and must not be counted; cut to three bytes, the
  // response lacks its PCK and is incomplete.
  Bytes echo = {0xFF, 0x10, 0x11, 0xFE, 0xAA};
  EXPECT_EQ(pps_response_length(echo.data(), echo.size(), &valid), 4u);
  EXPECT_TRUE(valid);
  EXPECT_EQ(pps_response_length(echo.data(), 3, &valid), 0u);
  // A wrong check byte (FF ^ 00 is FF, not FE) still yields the length, so valid has to be looked
  // at separately.
  Bytes bad = {0xFF, 0x00, 0xFE};
  EXPECT_EQ(pps_response_length(bad.data(), bad.size(), &valid), 3u);
  EXPECT_FALSE(valid);
}

TEST(Ef, Decoding) {
  // Ten bytes hold 20 nibbles: 98 reads as 89, and the last byte F2 gives 2 and a filler, leaving
  // 19 digits.
  EXPECT_EQ(decode_iccid({0x98, 0x94, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0xF2}),
            "8949000000000000012");
  // After the length 08, the byte 29 holds the parity nibble 9 and the first digit 2.
  EXPECT_EQ(decode_imsi({0x08, 0x29, 0x26, 0x40, 0x00, 0x00, 0x00, 0x10, 0x32}), "262040000000123");
  EXPECT_EQ(decode_imsi({0x08, 0x09, 0x10, 0x10, 0x10, 0x32, 0x54, 0x76, 0x98}), "001010123456789");
  EXPECT_EQ(decode_spn({0x01, 'T', 'a', 'v', 0xFF, 0xFF}), "Tav");
  EXPECT_EQ(ef_size({0, 0, 0x00, 0x0A, 0x2F, 0xE2, 0x04}), 10u);
  // Same size bytes as above, but byte 6 says 02 (a directory) instead of 04 (an EF), so there is
  // no file size.
  EXPECT_EQ(ef_size({0, 0, 0x00, 0x0A, 0x7F, 0x20, 0x02}), 0u);
}

}  // namespace
}  // namespace tav
