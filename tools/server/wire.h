// The server's side of the channel wire format: building downlink messages,
// reading uplink ones (decipher, header, digest check) and cutting a TCP
// stream into messages. Built on the daemon's own protocol code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/protocol.h"
#include "tools/hex.h"

namespace tav {

using Bytes = std::vector<uint8_t>;

// Board id and slot of a channel id.
inline uint32_t channel_board(uint32_t id) { return id / 1000; }
inline uint32_t channel_slot(uint32_t id) { return id % 1000; }

// Name of a message type for logs ("SIM_DATA", ...), or "type<N>".
std::string msg_type_name(uint8_t type);

// Types the daemon sends; the splitter accepts a header only with one of
// these in byte 8.
bool uplink_type_known(uint8_t type);

// One downlink message: signed with the channel key, value as given (the
// power request of MSG_POWER_CTRL, 1 otherwise), enciphered as a whole when
// rc4_key is not empty.
Bytes build_message(uint32_t id, uint16_t type, uint32_t seq, uint16_t value, const uint8_t *body,
                    size_t body_len, std::string_view key, std::string_view rc4_key);

// An uplink message after deciphering.
struct Uplink {
  FrameHeader header{};
  uint8_t type = 0;  // byte 8
  Bytes body;        // bytes from offset 32
  bool digest_ok = false;
};

// Reads one plain (already deciphered) message. Nothing when it is shorter
// than a header or its magic is wrong.
std::optional<Uplink> parse_uplink(const uint8_t *msg, size_t len, std::string_view key);

// The digest the sender should have put in the header.
void expected_digest(std::string_view key, uint32_t seq, uint32_t id, uint8_t out[16]);

// RC4 over a copy, with a fresh key schedule.
Bytes rc4_copy(const uint8_t *data, size_t len, std::string_view rc4_key);

// Which side's messages a splitter looks for.
enum class Direction { Uplink, Downlink };

// The size of a message of this type when it is fixed (header-only reports,
// the 40-byte network check), 0 when only the next header tells (SIM data).
size_t fixed_message_size(uint8_t type);

// The longest message either side sends: every message is built in
// FRAME_MAX bytes. A stream that holds no header for longer than that is
// garbage, however long it goes on.
constexpr size_t SPLITTER_MESSAGE_MAX = FRAME_MAX;
// Bytes a splitter holds between reads at most: a message at its longest and
// the 8 bytes after it that may start the next header.
constexpr size_t SPLITTER_HOLD_MAX = SPLITTER_MESSAGE_MAX + 8;

// Cuts a TCP byte stream into messages. Messages follow each other with no
// length field: a message ends where the next header starts (the magic with
// a known type byte 8 bytes later), or at SPLITTER_MESSAGE_MAX bytes, past
// which no sender writes; what follows it up to the next header is dropped
// and counted. With an RC4 key every message is enciphered on its own from
// a fresh key schedule, so each starts with the same enciphered magic; the
// splitter looks for that and deciphers each message separately. Unlike the
// daemon's receiver it keeps a partial message across reads. Each byte is
// looked at for a header a bounded number of times, however the stream is
// cut: a search resumes where the last one stopped.
class StreamSplitter {
 public:
  explicit StreamSplitter(std::string rc4_key = {}, Direction dir = Direction::Uplink);

  // Appends received bytes.
  void feed(const uint8_t *data, size_t len);
  // The next complete message (deciphered), if one is known to be complete:
  // another header follows it, its type has a fixed size, or it has reached
  // SPLITTER_MESSAGE_MAX. Bytes before a header are dropped and counted.
  // Once it returns nothing, at most SPLITTER_HOLD_MAX bytes are held.
  std::optional<Bytes> next();
  // The message still held at the end of the stream (deciphered), taken as
  // complete: called when the stream has been quiet for a while or closed.
  std::optional<Bytes> flush();
  // Bytes held for a message not yet known to be complete.
  size_t pending() const { return buf_.size(); }
  // Bytes dropped as garbage so far.
  size_t dropped() const { return dropped_; }
  // Stream positions tried for a header so far: the splitter's work.
  uint64_t scanned() const { return scanned_; }

 private:
  bool header_at(size_t pos);
  Bytes take(size_t len);
  void drop(size_t len);

  bool type_ok(uint8_t type) const;

  std::string rc4_key_;
  Direction dir_;
  uint8_t ks_[9] = {};  // keystream bytes 0..8 (all zero without RC4)
  Bytes buf_;
  // Where the search for the end of the message at the front resumes.
  size_t scan_ = FRAME_HEADER_SIZE;
  size_t dropped_ = 0;
  uint64_t scanned_ = 0;
};

// Hex text of bytes ("a0a4..."), and back; hex typed at the server may
// carry blanks and colons between its digits.
using tools::HexCase;
using tools::to_hex;
inline std::optional<Bytes> from_hex(std::string_view text) {
  return tools::from_hex(text, " :\t");
}

}  // namespace tav
