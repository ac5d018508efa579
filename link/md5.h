// Streaming MD5 (RFC 1321) for callers that digest text in pieces, such as
// the header digest over key, sequence number and channel id.
#pragma once

#include <cstddef>
#include <cstdint>

struct Md5Context {
  uint32_t state[4];
  uint64_t bytes;     // message length so far
  uint8_t block[64];  // partial block, bytes % 64 of them used
};

void md5_init(Md5Context *ctx);
void md5_update(Md5Context *ctx, const void *data, size_t len);
// Pads, writes the 16 digest bytes to out and leaves ctx unusable until
// md5_init.
void md5_final(Md5Context *ctx, uint8_t *out);
