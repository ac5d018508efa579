// Throughput of our MD5 and RC4 beside OpenSSL's on the same data, and the
// cost of one signed keepalive (with and without RC4), the per-message work
// of every channel.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "link/protocol.h"

#ifdef TAV_HAVE_OPENSSL
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/rc4.h>
#endif

namespace {

std::vector<uint8_t> data_of(size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; i++) d[i] = static_cast<uint8_t>(i * 131 + 7);
  return d;
}

void BM_Md5(benchmark::State &state) {
  auto data = data_of(static_cast<size_t>(state.range(0)));
  uint8_t out[16];
  for (auto _ : state) {
    md5_digest(data.data(), data.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(32)->Arg(512)->Arg(65536);

void BM_Rc4(benchmark::State &state) {
  auto data = data_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    rc4_crypt(data.data(), data.size(), "rc4key");
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Rc4)->Arg(32)->Arg(512)->Arg(65536);

#ifdef TAV_HAVE_OPENSSL
void BM_OpenSslMd5(benchmark::State &state) {
  auto data = data_of(static_cast<size_t>(state.range(0)));
  uint8_t out[16];
  unsigned int n;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslMd5)->Arg(32)->Arg(512)->Arg(65536);

// Key schedule included, as rc4_crypt rebuilds it at every call.
void BM_OpenSslRc4(benchmark::State &state) {
  auto data = data_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    RC4_KEY key;
    RC4_set_key(&key, 6, reinterpret_cast<const uint8_t *>("rc4key"));
    RC4(&key, data.size(), data.data(), data.data());
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslRc4)->Arg(32)->Arg(512)->Arg(65536);
#endif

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
