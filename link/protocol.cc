// Header layout, the header digest and the receiver's checks. Every field is
// written and read byte by byte, little-endian.
#include "link/protocol.h"

#include <cstdio>
#include <cstring>

#include "link/md5.h"

// The offsets leave no gaps: 4 + 4 + 2 + 2 + 4 + 16 = 32, so out must have room for 32 bytes.
void frame_header_encode(const FrameHeader &header, uint8_t *out) {
  put_le32(out + 0, header.magic);
  put_le32(out + 4, header.id);
  put_le16(out + 8, header.type);
  put_le16(out + 10, header.value);
  put_le32(out + 12, header.seq);
  memcpy(out + 16, header.digest, sizeof header.digest);
}

FrameHeader frame_header_decode(const uint8_t *in, size_t len) {
  uint8_t raw[FRAME_HEADER_SIZE] = {};
  // Copying into a zeroed block first lets the reads below use fixed offsets whatever len is. With
  // len 10, magic, id and type are real, and value, seq and digest come out as zero.
  memcpy(raw, in, len < FRAME_HEADER_SIZE ? len : FRAME_HEADER_SIZE);
  FrameHeader h;
  h.magic = get_le32(raw + 0);
  h.id = get_le32(raw + 4);
  h.type = get_le16(raw + 8);
  h.value = get_le16(raw + 10);
  h.seq = get_le32(raw + 12);
  memcpy(h.digest, raw + 16, sizeof h.digest);
  return h;
}

namespace {

// seq as a signed decimal, then id in lower-case hex: at most 11 + 8
// characters and the terminator.
int numbers_text(char *out, size_t size, uint32_t seq, uint32_t id) {
  // The cast through int32_t gives the sign: 0xFFFFFFFE prints as -2, where a 64-bit long taken
  // straight from seq would print 4294967294. With id 2003 the text is "-27d3".
  return snprintf(out, size, "%ld%lx", static_cast<long>(static_cast<int32_t>(seq)),
                  static_cast<unsigned long>(id));
}

}  // namespace

int frame_digest_text(char *text, const char *key, uint32_t seq, uint32_t id) {
  char numbers[24];
  numbers_text(numbers, sizeof numbers, seq, id);
  int n = snprintf(text, 64, "%s%s", key ? key : "", numbers);
  // snprintf returns the length the full text would have had, not what it stored, so a cut text is
  // reported as 63.
  return n < 64 ? n : 63;
}

void frame_digest(uint8_t *out, const char *key, uint32_t seq, uint32_t id) {
  char numbers[24];
  int n = numbers_text(numbers, sizeof numbers, seq, id);
  Md5Context ctx;
  md5_init(&ctx);
  // The key goes in directly, not through a fixed buffer, so its length has no limit here. A null
  // key digests like an empty one.
  if (key) md5_update(&ctx, key, strlen(key));
  md5_update(&ctx, numbers, static_cast<size_t>(n));
  md5_final(&ctx, out);
}

void frame_sign(uint8_t *out, uint32_t id, uint16_t type, uint32_t seq, const char *key) {
  FrameHeader h = {};
  h.magic = FRAME_MAGIC;
  h.id = id;
  h.type = type;
  h.value = 1;
  h.seq = seq;
  // The digest has to be in h before encoding, which copies it to bytes 16 to 31.
  frame_digest(h.digest, key, seq, id);
  frame_header_encode(h, out);
}

bool frame_magic_ok(const uint8_t *msg, size_t len) {
  if (len < 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (msg[i] != frame_magic_byte(i)) return false;
  }
  return true;
}

// Byte 8 is the low byte of the little-endian type field, so at least 9 bytes are needed. The
// fallback 0 equals MSG_SIM_DATA, so callers that must tell a short message from card data have to
// check len themselves.
uint8_t frame_type(const uint8_t *msg, size_t len) { return len > 8 ? msg[8] : 0; }

bool frame_type_acted(uint8_t type) {
  const MsgTypeInfo *info = msg_type_info(type);
  return info != nullptr && info->acted;
}
