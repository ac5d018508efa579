// The wire protocol between a channel and its server: a 32-byte
// little-endian header in front of every message, an MD5 digest over the
// channel key, sequence number and channel id, and optional RC4 over whole
// messages. Encoded byte by byte, the same on every host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/le.h"

constexpr uint32_t FRAME_MAGIC = 0x43215678;  // 78 56 21 43 on the wire
constexpr size_t FRAME_HEADER_SIZE = 32;
constexpr size_t FRAME_MAX = 512;       // every outgoing message is built in 512 bytes
constexpr size_t FRAME_MAX_BODY = 480;  // uplink card data per message
constexpr size_t NET_CHECK_SIZE = 40;

enum MsgType : uint16_t {
  MSG_SIM_DATA = 0,
  MSG_KEEPALIVE = 1,
  MSG_SIM_ON = 10,
  MSG_SIM_OFF = 11,
  MSG_SIM_RESET = 50,
  MSG_REBOOT = 60,
  MSG_POWER_CTRL = 92,
  MSG_DEV_ON = 93,
  MSG_NET_CHECK = 100,
  MSG_STATE_QUERY = 200,
  MSG_STATE_REPLY = 201,
};

// The magic's wire bytes, in order.
constexpr uint8_t frame_magic_byte(int i) { return static_cast<uint8_t>(FRAME_MAGIC >> (8 * i)); }

// What each side knows of a message type: its name in logs, its size when
// the type fixes it (0: card data, which ends where the next message
// starts), whether it may begin a message on a channel's inbound TCP stream
// (every type the daemon acts on, and the header-only reports a server may
// echo), whether the daemon acts on it from the server, and whether the
// daemon sends it.
struct MsgTypeInfo {
  uint8_t type;
  const char *name;
  uint8_t fixed_size;
  bool stream_start;
  bool acted;
  bool uplink;
};

inline constexpr MsgTypeInfo MSG_TYPES[] = {
    {MSG_SIM_DATA, "SIM_DATA", 0, true, true, true},
    {MSG_KEEPALIVE, "KEEPALIVE", 32, true, true, true},
    {MSG_SIM_ON, "SIM_ON", 32, true, false, true},
    {MSG_SIM_OFF, "SIM_OFF", 32, true, false, true},
    {MSG_SIM_RESET, "SIM_RESET", 32, true, true, false},
    {MSG_REBOOT, "REBOOT", 32, true, true, false},
    {MSG_POWER_CTRL, "POWER_CTRL", 32, true, true, false},
    {MSG_DEV_ON, "DEV_ON", 32, false, false, true},
    {MSG_NET_CHECK, "NET_CHECK", 40, true, true, true},
    {MSG_STATE_QUERY, "STATE_QUERY", 32, true, true, false},
    {MSG_STATE_REPLY, "STATE_REPLY", 32, true, false, true},
};

// The facts of one type, or nullptr for a type not in the table.
constexpr const MsgTypeInfo *msg_type_info(uint8_t type) {
  for (const MsgTypeInfo &info : MSG_TYPES) {
    if (info.type == type) return &info;
  }
  return nullptr;
}
// The type's fixed size; a type not in the table counts as header-only.
constexpr size_t msg_fixed_size(uint8_t type) {
  const MsgTypeInfo *info = msg_type_info(type);
  return info != nullptr ? info->fixed_size : FRAME_HEADER_SIZE;
}
constexpr bool msg_stream_start(uint8_t type) {
  const MsgTypeInfo *info = msg_type_info(type);
  return info != nullptr && info->stream_start;
}
constexpr bool msg_uplink(uint8_t type) {
  const MsgTypeInfo *info = msg_type_info(type);
  return info != nullptr && info->uplink;
}

struct FrameHeader {
  uint32_t magic;
  uint32_t id;  // channel id
  uint16_t type;
  uint16_t value;
  uint32_t seq;
  uint8_t digest[16];
};

// Writes the header's 32 wire bytes.
void frame_header_encode(const FrameHeader &header, uint8_t *out);
// Reads a header from the first len bytes; bytes beyond len read as zero.
FrameHeader frame_header_decode(const uint8_t *in, size_t len);

// MD5 (RFC 1321) of len bytes into the 16-byte out.
void md5_digest(const void *data, size_t len, uint8_t *out);
// RC4 in place with a key schedule built afresh from the key text; a null
// or empty key leaves the buffer as it is.
void rc4_crypt(uint8_t *buf, size_t len, const char *key);

// The digest text: key, seq as a signed decimal, id in lower-case hex.
// Returns its length; text must hold 64 bytes. A key so long that the text
// would pass 63 characters gives the text cut to 63 (and 63): digest such
// headers with frame_digest, never from this text.
int frame_digest_text(char *text, const char *key, uint32_t seq, uint32_t id);
// MD5 of the whole digest text, however long the key: for ordinary keys the
// same as md5_digest of frame_digest_text's text.
void frame_digest(uint8_t *out, const char *key, uint32_t seq, uint32_t id);
// Fills the 32 header bytes at out (zeroed first): magic, id, type, value 1,
// seq and frame_digest of key, seq and id.
void frame_sign(uint8_t *out, uint32_t id, uint16_t type, uint32_t seq, const char *key);

// Receiver checks: the magic bytes; the type from byte 8 alone (0 when the
// message is shorter); whether the daemon acts on a type.
bool frame_magic_ok(const uint8_t *msg, size_t len);
uint8_t frame_type(const uint8_t *msg, size_t len);
bool frame_type_acted(uint8_t type);
