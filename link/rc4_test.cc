/*
 * Checks rc4_crypt against the RFC 6229 vectors, against its own earlier results and, where
 * OpenSSL is built in, against RC4 from that library. Because rc4_crypt keeps the last short key's
 * first 512 keystream bytes between calls, the tests vary keys and lengths so that kept, rebuilt
 * and uncached streams must all agree. Most of them look at the bare keystream, which the
 * keystream helper exposes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "link/protocol.h"

#ifdef TAV_HAVE_OPENSSL
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rc4.h>
#endif

namespace {

std::vector<uint8_t> keystream(const char *key, size_t len) {
  // XOR with zero leaves the keystream itself in the buffer.
  std::vector<uint8_t> buf(len, 0);
  rc4_crypt(buf.data(), len, key);
  return buf;
}

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

// RFC 6229, "Test Vectors for the Stream Cipher RC4", section 2: keystream of
// the 40-bit key 0x0102030405 and of the 128-bit key 0x0102...10.
TEST(Rc4, Rfc6229Keystream) {
  const char key40[] = "\x01\x02\x03\x04\x05";
  // 4112 = 4096 + 16 reaches just to the end of the last vector. Bytes from 512 on are generated
  // from the state saved after the kept stream, so the vector at 4096 covers that continuation.
  // The key may hold no zero byte, since rc4_crypt measures it with strlen.
  auto ks = keystream(key40, 4112);
  struct Case {
    size_t offset;
    std::vector<uint8_t> expect;
  } cases[] = {
      {0, bytes({0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27, 0xcc, 0xc3, 0x52, 0x4a, 0x0a, 0x11,
                 0x18, 0xa8})},
      {16, bytes({0x69, 0x82, 0x94, 0x4f, 0x18, 0xfc, 0x82, 0xd5, 0x89, 0xc4, 0x03, 0xa4, 0x7a,
                  0x0d, 0x09, 0x19})},
      {240, bytes({0x28, 0xcb, 0x11, 0x32, 0xc9, 0x6c, 0xe2, 0x86, 0x42, 0x1d, 0xca, 0xad, 0xb8,
                   0xb6, 0x9e, 0xae})},
      {4096, bytes({0xff, 0x25, 0xb5, 0x89, 0x95, 0x99, 0x67, 0x07, 0xe5, 0x1f, 0xbd, 0xf0, 0x8b,
                    0x34, 0xd8, 0x75})},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> got(ks.begin() + c.offset, ks.begin() + c.offset + 16);
    EXPECT_EQ(got, c.expect) << "offset " << c.offset;
  }

  const char key128[] = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10";
  EXPECT_EQ(keystream(key128, 16), bytes({0x9a, 0xc7, 0xcc, 0x9a, 0x60, 0x9d, 0x1e, 0xf7, 0xb2,
                                          0x93, 0x28, 0x99, 0xcd, 0xe4, 0x1b, 0x97}));
}

// Key bytes above 0x7f count as unsigned: a signed char would change the
// schedule.
TEST(Rc4, HighKeyBytesAndRoundTrip) {
  const char key[] = "\xff\x80\x7f k";
  // 700 bytes pass the 512 kept ones, so the round trip covers both the stored stream and the part
  // generated after it.
  std::vector<uint8_t> plain(700);
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 7);
  auto buf = plain;
  rc4_crypt(buf.data(), buf.size(), key);
  EXPECT_NE(buf, plain);
  rc4_crypt(buf.data(), buf.size(), key);
  EXPECT_EQ(buf, plain);
}

// Keys taking turns, a key longer than any kept one, and messages on both
// sides of the kept keystream's end: every call starts the keystream afresh.
TEST(Rc4, EveryCallStartsTheKeystreamAfreshWhateverCameBefore) {
  // The third key has 101 characters, over the 64 that can be kept, so it is scheduled anew at
  // each call.
  const std::string keys[] = {"a", "second key", std::string(100, 'k') + "x"};
  const size_t lens[] = {1, 511, 512, 513, 1500};
  std::vector<uint8_t> first[3][5];
  for (int round = 0; round < 3; round++) {
    for (size_t l = 0; l < 5; l++) {
      // Keys change in the innermost loop on purpose: "a" and "second key" share one cache slot,
      // so each finds the other's entry there and must rebuild it. A stale stream would show up as
      // a mismatch.
      for (int k = 0; k < 3; k++) {
        auto ks = keystream(keys[k].c_str(), lens[l]);
        if (round == 0) {
          first[k][l] = ks;
          if (l > 0) {
            EXPECT_TRUE(std::equal(first[k][0].begin(), first[k][0].end(), ks.begin()));
            // A shorter stream must be a prefix of a longer one under the same key: the 512 bytes
            // kept from one length have to begin the 513 of the next.
            EXPECT_TRUE(std::equal(first[k][l - 1].begin(), first[k][l - 1].end(), ks.begin()));
          }
#ifdef TAV_HAVE_OPENSSL
          std::vector<uint8_t> theirs(lens[l], 0);
          RC4_KEY rk;
          RC4_set_key(&rk, static_cast<int>(keys[k].size()),
                      reinterpret_cast<const uint8_t *>(keys[k].data()));
          RC4(&rk, theirs.size(), theirs.data(), theirs.data());
          EXPECT_EQ(ks, theirs) << "key " << k << " length " << lens[l];
#endif
        } else {
          // Later rounds must reproduce round 0 although other keys and lengths have run in
          // between.
          EXPECT_EQ(ks, first[k][l]) << "key " << k << " length " << lens[l];
        }
      }
    }
  }
}

TEST(Rc4, EmptyOrNullKeyLeavesBufferAlone) {
  std::vector<uint8_t> buf = {1, 2, 3};
  rc4_crypt(buf.data(), buf.size(), "");
  rc4_crypt(buf.data(), buf.size(), nullptr);
  EXPECT_EQ(buf, bytes({1, 2, 3}));
}

#ifdef TAV_HAVE_OPENSSL
TEST(Rc4, AgreesWithOpenSslOnRandomInputs) {
  std::mt19937 rng(6229);
  for (int round = 0; round < 300; round++) {
    // Lengths of 1 to 40 stay within the 64-byte limit, so every key here takes the cached path.
    std::string key(1 + rng() % 40, '\0');
    for (char &c : key) c = static_cast<char>(1 + rng() % 255);  // text: no NUL inside
    std::vector<uint8_t> data(rng() % 2000);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> theirs(data.size());
    RC4_KEY ks;
    RC4_set_key(&ks, static_cast<int>(key.size()), reinterpret_cast<const uint8_t *>(key.data()));
    // OpenSSL has to run first: it reads the plain bytes from data, which rc4_crypt then
    // overwrites in place.
    RC4(&ks, data.size(), data.data(), theirs.data());
    rc4_crypt(data.data(), data.size(), key.c_str());
    ASSERT_EQ(data, theirs) << "key length " << key.size() << ", data length " << data.size();
  }
}
#endif

}  // namespace
