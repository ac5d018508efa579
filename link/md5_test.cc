/*
 * Checks the MD5 code in three ways: against the published RFC 1321 digests, against itself when
 * the same bytes arrive in random pieces, and, where OpenSSL is built in, against EVP_MD5.
 * md5_digest is the one-shot reference, and the streaming test compares it with an init, update,
 * final sequence on an Md5Context. Digests are compared as hex text, so a failure prints something
 * readable. The generators have fixed seeds, so a failing input comes back on the next run.
 */
#include "link/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "link/protocol.h"

#ifdef TAV_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string md5_hex(const std::string &text) {
  uint8_t out[16];
  md5_digest(text.data(), text.size(), out);
  return hex(out, 16);
}

// RFC 1321, appendix A.5 ("MD5 test suite").
TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    std::string input;
    const char *digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case &c : cases) EXPECT_EQ(md5_hex(c.input), c.digest) << '"' << c.input << '"';
}

// Pieces of any size give the digest of the whole, across every block and
// padding boundary (55/56/63/64 bytes are where the length word moves).
TEST(Md5, StreamingMatchesOneShot) {
  std::mt19937 rng(1321);
  // 119 and 120 repeat the 55/56 edge one block later: 119 = 64 + 55 leaves just enough room for
  // the 0x80 byte and the 8-byte length, while 120 needs another block.
  for (size_t len : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    std::vector<uint8_t> data(len);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    uint8_t whole[16], pieces[16];
    md5_digest(data.data(), len, whole);
    Md5Context ctx;
    md5_init(&ctx);
    for (size_t at = 0; at < len;) {
      // Steps run from 1 to 70 bytes, so one update can fill a partial block and pass into the
      // next. The cap at len - at ends the loop exactly at len; for len 0 no update happens and
      // final directly follows init.
      size_t step = std::min<size_t>(1 + rng() % 70, len - at);
      md5_update(&ctx, data.data() + at, step);
      at += step;
    }
    md5_final(&ctx, pieces);
    EXPECT_EQ(hex(whole, 16), hex(pieces, 16)) << "len " << len;
  }
}

#ifdef TAV_HAVE_OPENSSL
TEST(Md5, AgreesWithOpenSslOnRandomInputs) {
  std::mt19937 rng(20251220);
  for (int round = 0; round < 300; round++) {
    std::vector<uint8_t> data(rng() % 3000);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    uint8_t ours[16], theirs[16];
    unsigned int n = 0;
    md5_digest(data.data(), data.size(), ours);
    // theirs holds a digest only when EVP_Digest returns 1, so a failure must stop the test before
    // the comparison.
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), theirs, &n, EVP_md5(), nullptr), 1);
    ASSERT_EQ(hex(ours, 16), hex(theirs, 16)) << "length " << data.size();
  }
}
#endif

}  // namespace
