/*
 * Builds and reads channel messages and cuts a received stream into them. StreamSplitter collects
 * bytes in buf_; next() brings a header to the front, finds where that message ends and hands it
 * out deciphered, ready for parse_uplink(). take() and drop() are what remove bytes from the
 * front, and both reset scan_, which is an offset into buf_.
 */
#include "tools/server/wire.h"

#include <cstring>

namespace tav {

std::string msg_type_name(uint8_t type) {
  const MsgTypeInfo *info = msg_type_info(type);
  return info != nullptr ? info->name : "type" + std::to_string(type);
}

bool uplink_type_known(uint8_t type) { return msg_uplink(type); }

size_t fixed_message_size(uint8_t type) { return msg_fixed_size(type); }

Bytes build_message(uint32_t id, uint16_t type, uint32_t seq, uint16_t value, const uint8_t *body,
                    size_t body_len, std::string_view key, std::string_view rc4_key) {
  Bytes msg(FRAME_HEADER_SIZE + body_len, 0);
  // A string_view need not end in NUL, which the C-string parameter needs.
  std::string k(key);
  frame_sign(msg.data(), id, type, seq, k.c_str());
  // The digest depends on key, seq and id alone, so setting the value after signing keeps it
  // valid.
  put_le16(msg.data() + 10, value);
  if (body_len > 0) memcpy(msg.data() + FRAME_HEADER_SIZE, body, body_len);
  // Enciphering comes last, so one keystream runs over header and body.
  if (!rc4_key.empty()) {
    std::string rk(rc4_key);
    rc4_crypt(msg.data(), msg.size(), rk.c_str());
  }
  return msg;
}

void expected_digest(std::string_view key, uint32_t seq, uint32_t id, uint8_t out[16]) {
  std::string k(key);
  frame_digest(out, k.c_str(), seq, id);
}

std::optional<Uplink> parse_uplink(const uint8_t *msg, size_t len, std::string_view key) {
  if (len < FRAME_HEADER_SIZE || !frame_magic_ok(msg, len)) return std::nullopt;
  Uplink up;
  up.header = frame_header_decode(msg, len);
  up.type = msg[8];
  up.body.assign(msg + FRAME_HEADER_SIZE, msg + len);
  uint8_t want[16];
  expected_digest(key, up.header.seq, up.header.id, want);
  // A wrong digest still returns the message; callers must check digest_ok.
  up.digest_ok = memcmp(want, up.header.digest, 16) == 0;
  return up;
}

Bytes rc4_copy(const uint8_t *data, size_t len, std::string_view rc4_key) {
  Bytes out(data, data + len);
  if (!rc4_key.empty() && len > 0) {
    std::string rk(rc4_key);
    rc4_crypt(out.data(), out.size(), rk.c_str());
  }
  return out;
}

StreamSplitter::StreamSplitter(std::string rc4_key, Direction dir)
    : rc4_key_(std::move(rc4_key)), dir_(dir) {
  // RC4 over zero bytes leaves the keystream itself, so ks_ must still be zero here. Nine bytes
  // reach from the magic to the type at offset 8.
  if (!rc4_key_.empty()) rc4_crypt(ks_, sizeof ks_, rc4_key_.c_str());
}

bool StreamSplitter::type_ok(uint8_t type) const {
  return dir_ == Direction::Uplink ? uplink_type_known(type) : frame_type_acted(type);
}

bool StreamSplitter::header_at(size_t pos) {
  // False here can also mean too few bytes to tell; such a try is not counted.
  if (pos + 9 > buf_.size()) return false;
  ++scanned_;
  for (int i = 0; i < 4; ++i)
    if (buf_[pos + i] != (frame_magic_byte(i) ^ ks_[i])) return false;
  return type_ok(buf_[pos + 8] ^ ks_[8]);
}

void StreamSplitter::feed(const uint8_t *data, size_t len) {
  buf_.insert(buf_.end(), data, data + len);
}

void StreamSplitter::drop(size_t len) {
  dropped_ += len;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(len));
  scan_ = FRAME_HEADER_SIZE;
}

Bytes StreamSplitter::take(size_t len) {
  Bytes msg(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(len));
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(len));
  scan_ = FRAME_HEADER_SIZE;
  if (!rc4_key_.empty()) rc4_crypt(msg.data(), msg.size(), rc4_key_.c_str());
  return msg;
}

std::optional<Bytes> StreamSplitter::next() {
  if (!header_at(0)) {
    size_t start = 1;
    while (start + 9 <= buf_.size() && !header_at(start)) ++start;
    // With 20 bytes and no header, start stops at 12: 12 bytes are dropped and 8 kept.
    if (start + 9 > buf_.size()) {
      // Keep the last 8 bytes: they may be the start of a header.
      if (buf_.size() > 8) drop(buf_.size() - 8);
      return std::nullopt;
    }
    drop(start);
  }
  size_t fixed = fixed_message_size(buf_[8] ^ ks_[8]);
  if (fixed > 0) {
    if (buf_.size() < fixed) return std::nullopt;
    return take(fixed);
  }
  // Card data runs to the next header, tried from where the last search
  // stopped, or to the longest message; a header at that very end is the
  // next message either way.
  size_t p = scan_;
  // With 50 bytes held, positions 32 to 41 are tried and the next call resumes at 42. Reaching
  // SPLITTER_MESSAGE_MAX means the position before it was tried, which takes 8 bytes more than
  // that, so take() below stays within the buffer.
  for (; p < SPLITTER_MESSAGE_MAX && p + 9 <= buf_.size(); ++p)
    if (header_at(p)) return take(p);
  scan_ = p;
  if (p == SPLITTER_MESSAGE_MAX) return take(p);
  return std::nullopt;
}

std::optional<Bytes> StreamSplitter::flush() {
  // A complete message goes first and ends the call; the rest stays held.
  if (auto m = next()) return m;
  if (buf_.empty() || !header_at(0)) {
    if (!buf_.empty()) drop(buf_.size());
    return std::nullopt;
  }
  // May be shorter than its type's fixed size, or than a header, which parse_uplink() refuses.
  return take(std::min(buf_.size(), SPLITTER_MESSAGE_MAX));
}

}  // namespace tav
