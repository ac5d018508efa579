// The reference server's wire parser: a TCP stream cut by its splitter in
// reads of any size (plain and RC4, either direction), each message read
// as an uplink, and the hex reader. What holds: every message starts with
// a header and is no longer than the longest message, the splitter holds
// no more than its bound between reads, and nothing is lost: messages,
// dropped and held bytes add up to the stream.
#include <cstdlib>
#include <string>

#include "tools/server/wire.h"

using namespace tav;

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void take(StreamSplitter &s, const Bytes &m, size_t *out) {
  check(m.size() <= SPLITTER_MESSAGE_MAX);
  check(m.size() >= 9 && frame_magic_ok(m.data(), m.size()));
  auto up = parse_uplink(m.data(), m.size(), "123");
  check(m.size() < FRAME_HEADER_SIZE || (up && up->body.size() == m.size() - FRAME_HEADER_SIZE));
  *out += m.size();
  (void)s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  uint8_t settings = data[0];
  std::string rc4 = (settings & 1) ? "sesame" : "";
  StreamSplitter s(rc4, (settings & 2) ? Direction::Downlink : Direction::Uplink);
  size_t fed = 0, out = 0;
  size_t pos = 1;
  while (pos < size) {
    // Each read: a length byte (times 4, plus 1), then that many bytes.
    size_t len = static_cast<size_t>(data[pos++]) * 4 + 1;
    if (len > size - pos) len = size - pos;
    s.feed(data + pos, len);
    fed += len;
    pos += len;
    while (auto m = s.next()) take(s, *m, &out);
    check(s.pending() <= SPLITTER_HOLD_MAX);
  }
  while (auto m = s.flush()) take(s, *m, &out);
  check(s.pending() == 0);
  check(out + s.dropped() == fed);

  std::string_view text(reinterpret_cast<const char *>(data), size);
  if (auto b = from_hex(text)) check(*from_hex(to_hex(*b)) == *b);
  return 0;
}
