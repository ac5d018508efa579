// tav_sim with all 128 SIM devices: time from start to the first handled
// event, peak resident memory, and CPU use while idle with 128 channels and
// the keypad scanning (GPIO over the controller socket).

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/tav_sim_testutil.h"
#include "runtime/clock.h"
#include "runtime/root_testutil.h"
#include "link/cli_testutil.h"
#include "gpio/gpio_testutil.h"
#include "runtime/syscfg_testutil.h"

namespace {

using namespace tavtest;

// The field must carry its colon, as in "VmHWM:", since the number is parsed right behind the
// matched text; atol skips the blanks and stops at the unit. Returns -1 when the process is gone
// or has no such line.
long status_kb(pid_t pid, const char *field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field));
  return -1;
}

// utime + stime of the process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold spaces or ')', so the split starts after the last ')'.
  size_t p = all.rfind(')');
  if (p == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string cur;
  for (size_t i = p + 2; i < all.size(); i++) {
    if (all[i] == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += all[i];
    }
  }
  // Fields after the name start at state (3rd); utime is the 14th, stime the 15th.
  if (fields.size() < 13) return -1;
  // fields[0] is the 3rd field of the line, so field n sits at n - 3: 14 becomes 11 and 15 becomes
  // 12.
  return atol(fields[11].c_str()) + atol(fields[12].c_str());
}

void BM_TavSim128(benchmark::State &state) {
  for (auto _ : state) {
    TempRoot root;
    root.mkdirs("etc");
    mkfifo(root.at("etc/ipin").c_str(), 0600);
    TestGpioController gpio;
    UdpSink server;
    std::vector<int> all;
    for (int i = 1; i <= 128; i++) all.push_back(i);
    PtySlots ptys(root.path(), all);
    SyscfgSeed seed = {{"TAV_SVR", "127.0.0.1:" + std::to_string(server.port())}};
    const char *keys[] = {"KEY_U", "KEY_D", "KEY_L", "KEY_R",    "KEY_1",
                          "KEY_2", "KEY_3", "KEY_4", "KEY_ENTER"};
    // The pins go in as decimal text, "512" for KEY_U up to "520" for KEY_ENTER.
    for (int k = 0; k < 9; k++) seed.push_back({keys[k], std::to_string(0x200 + k)});
    TestSyscfgd store(root.path(), seed);
    if (!store.running() || !ptys.ok()) {
      state.SkipWithError("store or ptys not available");
      return;
    }

    // Taken before the process is created, so the result includes exec, reading the settings and
    // opening the devices.
    int64_t t0 = clock_monotonic_ms();
    TavSimProcess daemon(TAV_BIN_DIR "/tav_sim", root.path(), {});
    // One send is enough: it retries until the daemon has the FIFO open for reading.
    fifo_send(root.path(), "SOFF128\n", 20000);
    bool ok = daemon.wait_log("id:128 POWER_OFF", 20000);
    int64_t first = clock_monotonic_ms() - t0;
    if (!ok) {
      state.SkipWithError("daemon did not answer");
      return;
    }
    usleep(3000000);  // let the reset sequences of the slots run out

    long ticks0 = cpu_ticks(daemon.pid());
    int req0 = gpio.requests();
    // usleep may sleep longer than asked, so the rates are divided by the measured time.
    int64_t m0 = clock_monotonic_ms();
    usleep(5000000);
    long ticks1 = cpu_ticks(daemon.pid());
    int req1 = gpio.requests();
    double secs = (clock_monotonic_ms() - m0) / 1000.0;
    // A fraction of one CPU: 10 ticks at 100 ticks per second over 5 s give 0.1 / 5 = 0.02,
    // printed as 2%.
    double cpu = (ticks1 - ticks0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / secs;
    // Read before stop(), because the /proc entry goes away once the process is reaped.
    long hwm = status_kb(daemon.pid(), "VmHWM:");
    daemon.stop();

    // Only the start-up time is reported as the iteration time; the two sleeps stay out of it.
    state.SetIterationTime(first / 1000.0);
    state.counters["start_to_first_event_ms"] = static_cast<double>(first);
    state.counters["vmhwm_kb"] = static_cast<double>(hwm);
    state.counters["idle_cpu_percent"] = cpu * 100.0;
    state.counters["gpio_requests_per_s"] = (req1 - req0) / secs;
    printf(
        "tav_sim, 128 channels: first FIFO command handled %lld ms after start; VmHWM %ld kB; "
        "idle CPU %.2f%% (%.0f GPIO requests/s)\n",
        static_cast<long long>(first), hwm, cpu * 100.0, (req1 - req0) / secs);
  }
}
// A single iteration, as each one sleeps for eight seconds besides the start-up.
BENCHMARK(BM_TavSim128)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
