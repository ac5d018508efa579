// MD5 and RC4 beside OpenSSL's on 32 B, 512 B and 64 KiB, with the ratio of
// the times printed after the runs. RC4 is timed per message as the daemon
// uses it: each message starts the keystream afresh under the one key, so
// OpenSSL's side sets its key for every message.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "link/protocol.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/rc4.h>

namespace {

const char KEY[] = "bench-rc4-key";

std::vector<uint8_t> data_of(int64_t n) {
  std::vector<uint8_t> d(static_cast<size_t>(n));
  for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(i * 131 + 7);
  return d;
}

void Md5_ours(benchmark::State &state) {
  auto data = data_of(state.range(0));
  uint8_t out[16];
  for (auto _ : state) {
    md5_digest(data.data(), data.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Md5_openssl(benchmark::State &state) {
  auto data = data_of(state.range(0));
  uint8_t out[16];
  unsigned int n;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Rc4_ours(benchmark::State &state) {
  auto data = data_of(state.range(0));
  for (auto _ : state) {
    rc4_crypt(data.data(), data.size(), KEY);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Rc4_openssl(benchmark::State &state) {
  auto data = data_of(state.range(0));
  for (auto _ : state) {
    RC4_KEY key;
    RC4_set_key(&key, sizeof KEY - 1, reinterpret_cast<const uint8_t *>(KEY));
    RC4(&key, data.size(), data.data(), data.data());
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(Md5_ours)->Arg(32)->Arg(512)->Arg(65536);
BENCHMARK(Md5_openssl)->Arg(32)->Arg(512)->Arg(65536);
BENCHMARK(Rc4_ours)->Arg(32)->Arg(512)->Arg(65536);
BENCHMARK(Rc4_openssl)->Arg(32)->Arg(512)->Arg(65536);

// Prints as usual and keeps each run's CPU time for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) ns_[r.benchmark_name()] = r.GetAdjustedCPUTime();
  }
  void Ratios() const {
    printf("\n== crypto: ours / OpenSSL's time (targets: MD5 <= 1.25x, RC4 at 32 B <= 0.5x)\n");
    for (const char *alg : {"Md5", "Rc4"}) {
      for (const char *size : {"32", "512", "65536"}) {
        auto o = ns_.find(std::string(alg) + "_ours/" + size);
        auto s = ns_.find(std::string(alg) + "_openssl/" + size);
        if (o == ns_.end() || s == ns_.end() || s->second <= 0) continue;
        printf("%s %6s B: ours %10.1f ns, OpenSSL %10.1f ns: %.2fx\n", alg, size, o->second,
               s->second, o->second / s->second);
      }
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratios();
  benchmark::Shutdown();
  return 0;
}
