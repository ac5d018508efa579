// MD5 as published in RFC 1321. Words are read and written byte by byte in
// little-endian order, so the digest is the same on every host.
#include "link/md5.h"

#include <cstring>

#include "link/protocol.h"

namespace {

// One constant per step in step order, two rows to a round: ff takes entries 0 to 15, gg 16 to 31,
// hh 32 to 47 and ii 48 to 63.
constexpr uint32_t SINE[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// n must lie between 1 and 31, since n = 0 would shift by 32, which is undefined. The steps below
// use 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The four rounds written out step by step: the message word, the constant
// and the shift of each step are constants, so nothing is looked up.
inline void ff(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t k, int s) {
  // The inner term picks, bit by bit, c where b is 1 and d where b is 0, without needing ~b.
  a = b + rotl(a + (d ^ (b & (c ^ d))) + x + k, s);
}
inline void gg(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t k, int s) {
  // The same selection with d as the selector: b where d is 1, c where d is 0.
  a = b + rotl(a + (c ^ (d & (b ^ c))) + x + k, s);
}
inline void hh(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t k, int s) {
  a = b + rotl(a + (b ^ c ^ d) + x + k, s);
}
inline void ii(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t k, int s) {
  // Where d is 1 the term gives b ^ c, where d is 0 it gives ~c.
  a = b + rotl(a + (c ^ (b | ~d)) + x + k, s);
}

// Mixes the 64 bytes at p into state. p may be the context's own block or point straight into the
// caller's data.
void md5_block(uint32_t state[4], const uint8_t *p) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++) x[i] = get_le32(p + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  const uint32_t *k = SINE;

  // Each step overwrites its first argument, and the next step passes that variable as its b. The
  // roles therefore rotate a, d, c, b and are back in place after four steps, so no values need to
  // be moved.
  ff(a, b, c, d, x[0], k[0], 7);
  ff(d, a, b, c, x[1], k[1], 12);
  ff(c, d, a, b, x[2], k[2], 17);
  ff(b, c, d, a, x[3], k[3], 22);
  ff(a, b, c, d, x[4], k[4], 7);
  ff(d, a, b, c, x[5], k[5], 12);
  ff(c, d, a, b, x[6], k[6], 17);
  ff(b, c, d, a, x[7], k[7], 22);
  ff(a, b, c, d, x[8], k[8], 7);
  ff(d, a, b, c, x[9], k[9], 12);
  ff(c, d, a, b, x[10], k[10], 17);
  ff(b, c, d, a, x[11], k[11], 22);
  ff(a, b, c, d, x[12], k[12], 7);
  ff(d, a, b, c, x[13], k[13], 12);
  ff(c, d, a, b, x[14], k[14], 17);
  ff(b, c, d, a, x[15], k[15], 22);

  // Here the word index advances by 5 modulo 16 from 1: 1, 6, 11, 0.
  gg(a, b, c, d, x[1], k[16], 5);
  gg(d, a, b, c, x[6], k[17], 9);
  gg(c, d, a, b, x[11], k[18], 14);
  gg(b, c, d, a, x[0], k[19], 20);
  gg(a, b, c, d, x[5], k[20], 5);
  gg(d, a, b, c, x[10], k[21], 9);
  gg(c, d, a, b, x[15], k[22], 14);
  gg(b, c, d, a, x[4], k[23], 20);
  gg(a, b, c, d, x[9], k[24], 5);
  gg(d, a, b, c, x[14], k[25], 9);
  gg(c, d, a, b, x[3], k[26], 14);
  gg(b, c, d, a, x[8], k[27], 20);
  gg(a, b, c, d, x[13], k[28], 5);
  gg(d, a, b, c, x[2], k[29], 9);
  gg(c, d, a, b, x[7], k[30], 14);
  gg(b, c, d, a, x[12], k[31], 20);

  // The index now advances by 3 from 5: 5, 8, 11, 14, 1.
  hh(a, b, c, d, x[5], k[32], 4);
  hh(d, a, b, c, x[8], k[33], 11);
  hh(c, d, a, b, x[11], k[34], 16);
  hh(b, c, d, a, x[14], k[35], 23);
  hh(a, b, c, d, x[1], k[36], 4);
  hh(d, a, b, c, x[4], k[37], 11);
  hh(c, d, a, b, x[7], k[38], 16);
  hh(b, c, d, a, x[10], k[39], 23);
  hh(a, b, c, d, x[13], k[40], 4);
  hh(d, a, b, c, x[0], k[41], 11);
  hh(c, d, a, b, x[3], k[42], 16);
  hh(b, c, d, a, x[6], k[43], 23);
  hh(a, b, c, d, x[9], k[44], 4);
  hh(d, a, b, c, x[12], k[45], 11);
  hh(c, d, a, b, x[15], k[46], 16);
  hh(b, c, d, a, x[2], k[47], 23);

  // The index advances by 7 from 0: 0, 7, 14, 5.
  ii(a, b, c, d, x[0], k[48], 6);
  ii(d, a, b, c, x[7], k[49], 10);
  ii(c, d, a, b, x[14], k[50], 15);
  ii(b, c, d, a, x[5], k[51], 21);
  ii(a, b, c, d, x[12], k[52], 6);
  ii(d, a, b, c, x[3], k[53], 10);
  ii(c, d, a, b, x[10], k[54], 15);
  ii(b, c, d, a, x[1], k[55], 21);
  ii(a, b, c, d, x[8], k[56], 6);
  ii(d, a, b, c, x[15], k[57], 10);
  ii(c, d, a, b, x[6], k[58], 15);
  ii(b, c, d, a, x[13], k[59], 21);
  ii(a, b, c, d, x[4], k[60], 6);
  ii(d, a, b, c, x[11], k[61], 10);
  ii(c, d, a, b, x[2], k[62], 15);
  ii(b, c, d, a, x[9], k[63], 21);

  // Adding to the old state, not replacing it, chains this block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void md5_init(Md5Context *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  // block needs no clearing, because only its first bytes % 64 bytes are ever taken as data.
  ctx->bytes = 0;
}

// Between calls, block holds the bytes % 64 input bytes not yet mixed in. After 10 bytes, a call
// with 60 puts 54 into block, mixes it and keeps the last 6, matching 70 % 64.
void md5_update(Md5Context *ctx, const void *data, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  size_t used = ctx->bytes & 63;
  ctx->bytes += len;
  if (used) {
    size_t take = 64 - used < len ? 64 - used : len;
    memcpy(ctx->block + used, p, take);
    p += take;
    len -= take;
    // Still short of 64 bytes, so all input is stored and the block must wait for more.
    if (used + take < 64) return;
    md5_block(ctx->state, ctx->block);
  }
  for (; len >= 64; p += 64, len -= 64) md5_block(ctx->state, p);
  if (len) memcpy(ctx->block, p, len);
}

// Writes 16 bytes to out. The padding alters block and state, so the context needs md5_init before
// it is used again.
void md5_final(Md5Context *ctx, uint8_t *out) {
  uint64_t bits = ctx->bytes * 8;
  size_t used = ctx->bytes & 63;
  ctx->block[used++] = 0x80;
  // The length takes bytes 56 to 63. With 55 pending bytes the 0x80 marker brings used to 56 and
  // one block is enough; with 56 it becomes 57, so this block is filled with zeros and the length
  // goes into a second one.
  if (used > 56) {
    memset(ctx->block + used, 0, 64 - used);
    md5_block(ctx->state, ctx->block);
    used = 0;
  }
  memset(ctx->block + used, 0, 56 - used);
  put_le32(ctx->block + 56, static_cast<uint32_t>(bits));
  put_le32(ctx->block + 60, static_cast<uint32_t>(bits >> 32));
  md5_block(ctx->state, ctx->block);
  for (int i = 0; i < 4; i++) put_le32(out + 4 * i, ctx->state[i]);
}

void md5_digest(const void *data, size_t len, uint8_t *out) {
  Md5Context ctx;
  md5_init(&ctx);
  md5_update(&ctx, data, len);
  md5_final(&ctx, out);
}
