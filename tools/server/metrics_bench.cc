// What following the commands costs the server: the metrics' listener fed
// the exchanges of a SELECT (header, acknowledgement, status word) over 128
// slots, in-process, and one scrape of /metrics at 128 slots. Prints
// nanoseconds per command and milliseconds per scrape.
//
// usage: metrics_bench
#include <chrono>
#include <cstdio>

#include "tools/server/metrics.h"

using namespace tav;

int main() {
  Loop loop;
  Server server(loop, ServerConfig{});
  Metrics metrics(server);
  constexpr uint32_t SLOTS = 128;
  for (uint32_t id = 1; id <= SLOTS; ++id) {
    Channel &ch = server.channels()[id];
    ch.id = id;
  }
  const Bytes select = *from_hex("A0A40000023F00"), ack = {0xA4}, sw = {0x9F, 0x1A};
  constexpr int COMMANDS = 2000000;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < COMMANDS; ++i) {
    const Channel &ch = server.channels()[1 + static_cast<uint32_t>(i) % SLOTS];
    int64_t now = i / 10;
    metrics.sent(ch, select, now);
    metrics.received(ch, ack, now + 150);
    metrics.received(ch, sw, now + 250);
  }
  double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
      COMMANDS;
  size_t bytes = 0;
  constexpr int SCRAPES = 50;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < SCRAPES; ++i)
    bytes = metrics.render(Exposition::Prometheus, COMMANDS / 10, LoopFigures{}).size();
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
      SCRAPES;
  printf(
      "metrics: %.0f ns per command followed (3 messages); a scrape of %u slots %.2f ms, %zu "
      "bytes\n",
      ns, SLOTS, ms, bytes);
  return 0;
}
