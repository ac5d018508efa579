// The cost of one signed keepalive (with and without RC4), the per-message
// work of every channel. MD5 and RC4 beside OpenSSL's: bench/crypto_bench.cc.
#include <benchmark/benchmark.h>

#include <cstring>

#include "link/protocol.h"

namespace {

void BM_KeepaliveBuildAndSign(benchmark::State &state) {
  uint8_t frame[FRAME_MAX];
  uint32_t id = 1005;
  for (auto _ : state) {
    memset(frame, 0, sizeof frame);
    frame_sign(frame, id, MSG_KEEPALIVE, id, "123");
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_KeepaliveBuildAndSign);

void BM_KeepaliveBuildSignRc4(benchmark::State &state) {
  uint8_t frame[FRAME_MAX];
  uint32_t id = 1005;
  for (auto _ : state) {
    memset(frame, 0, sizeof frame);
    frame_sign(frame, id, MSG_KEEPALIVE, id, "123");
    rc4_crypt(frame, FRAME_HEADER_SIZE, "rc4key");
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_KeepaliveBuildSignRc4);

}  // namespace

BENCHMARK_MAIN();
