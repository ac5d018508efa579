// Cost of the TCP stream splitter per byte, fed in 4 KiB reads as the
// server reads: a daemon's ordinary stream (card data, keepalives, reports)
// and a peer that sends one header and then bytes that never hold another
// (1 MiB and 16 MiB). Prints nanoseconds and header tries per byte and the
// most bytes held between reads: both flat whatever the stream's length.
//
// usage: splitter_bench
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tools/server/wire.h"

namespace {

using namespace tav;

Bytes normal_stream(size_t len, const std::string &rc4) {
  Bytes s;
  uint32_t seq = 0;
  while (s.size() < len) {
    Bytes body(1 + seq % FRAME_MAX_BODY, static_cast<uint8_t>(seq));
    uint8_t type = seq % 5 == 0 ? MSG_KEEPALIVE : seq % 7 == 0 ? MSG_NET_CHECK : MSG_SIM_DATA;
    if (type != MSG_SIM_DATA)
      body.resize(type == MSG_NET_CHECK ? NET_CHECK_SIZE - FRAME_HEADER_SIZE : 0);
    Bytes m = build_message(5, type, seq++, 1, body.data(), body.size(), "123", rc4);
    s.insert(s.end(), m.begin(), m.end());
  }
  return s;
}

Bytes endless_stream(size_t len, const std::string &rc4) {
  Bytes s = build_message(5, MSG_SIM_DATA, 1, 1, nullptr, 0, "123", rc4);
  uint8_t magic0 = s[0];
  uint32_t x = 1;
  while (s.size() < len + FRAME_HEADER_SIZE) {
    x = x * 1103515245 + 12345;
    uint8_t b = static_cast<uint8_t>(x >> 16);
    s.push_back(b == magic0 ? static_cast<uint8_t>(b + 1) : b);
  }
  return s;
}

void run(const char *name, const Bytes &stream, const std::string &rc4) {
  StreamSplitter s(rc4);
  size_t messages = 0, held = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < stream.size(); i += 4096) {
    s.feed(stream.data() + i, std::min<size_t>(4096, stream.size() - i));
    while (auto m = s.next()) ++messages;
    held = std::max(held, s.pending());
  }
  while (auto m = s.flush()) ++messages;
  double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  double n = static_cast<double>(stream.size());
  printf(
      "%-22s %-4s %9zu bytes %7zu msgs  %6.2f ns/byte  %5.3f tries/byte  held max %4zu  dropped "
      "%zu\n",
      name, rc4.empty() ? "" : "rc4", stream.size(), messages, ns / n,
      static_cast<double>(s.scanned()) / n, held, s.dropped());
}

}  // namespace

int main() {
  for (std::string rc4 : {"", "sesame"}) {
    run("normal 1 MiB", normal_stream(1u << 20, rc4), rc4);
    run("normal 16 MiB", normal_stream(16u << 20, rc4), rc4);
    run("one header, 1 MiB", endless_stream(1u << 20, rc4), rc4);
    run("one header, 16 MiB", endless_stream(16u << 20, rc4), rc4);
  }
  return 0;
}
