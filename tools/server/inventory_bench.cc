// Inventory of 128 slots through the real daemon and board: wall time, the
// daemon's CPU time per relayed command (from /proc/<pid>/stat, less its
// idle use over the same time), and the delay the daemon adds to a command
// beyond its fixed pacing and batching times (median and 99th percentile).
//
// usage: tav_server_bench [--slots N] [--runs N] [--tcp] [--rc4-key KEY] [--keep]
//
// Fixed times of a command that the daemon imposes by design: the first
// chunk goes to the card 50 ms after the message arrives (write timer), and
// the card's answer goes up 100 ms after its last byte (batching): 150 ms
// for a command of at most five bytes and for SELECT, whose data the card's
// A4 releases at once. RUN GSM ALGORITHM also holds its data 500 ms after the
// header (the card answers 88, not A4), then writes it in chunks of five
// 50 ms apart, and the card works 30 ms: it is reported on its own.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/server/jobs.h"
#include "tools/proc_util.h"

namespace {

using namespace tav;

const std::string BIN = TAV_BIN_DIR;

double percentile(std::vector<int64_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return static_cast<double>(v[std::min(k, v.size() - 1)]);
}

}  // namespace

int main(int argc, char **argv) {
  int slots = 128, runs = 3;
  bool tcp = false, keep = false;
  std::string rc4;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--slots" && i + 1 < argc)
      slots = atoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc)
      runs = atoi(argv[++i]);
    else if (a == "--tcp")
      tcp = true;
    else if (a == "--rc4-key" && i + 1 < argc)
      rc4 = argv[++i];
    else if (a == "--keep")
      keep = true;
    else {
      fprintf(stderr,
              "usage: tav_server_bench [--slots N] [--runs N] [--tcp] [--rc4-key KEY] [--keep]\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  char tmpl[] = "/tmp/tav_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl, root = dir + "/root", cards = dir + "/cards.csv";
  std::string cmd =
      BIN + "/tav_board --print-cards --slots " + std::to_string(slots) + " > " + cards;
  if (system(cmd.c_str()) != 0) return 1;

  Proc board, daemon;
  std::vector<std::string> bargs = {BIN + "/tav_board",    "--root",  root, "--slots",
                                    std::to_string(slots), "--cards", cards};
  if (tcp) bargs.insert(bargs.end(), {"--set", "TAV_MODE=cli", "--set", "TAV_NET_TYPE=1"});
  if (!rc4.empty()) bargs.insert(bargs.end(), {"--set", "TAV_RC4_KEY=" + rc4});
  bargs.insert(bargs.end(), {"--set", "TAV_SVR=127.0.0.1:" + std::to_string(server_port(false))});
  board.spawn(bargs, {}, dir + "/board.out", dir + "/board.err");
  if (!board.wait_output("tav_board ready:", 10000)) {
    fprintf(stderr, "board did not start: %s\n", board.err().c_str());
    return 1;
  }
  Loop loop;
  ServerConfig sc;
  sc.rc4_key = rc4;
  sc.verbose = -1;
  sc.udp_port = sc.tcp_port = server_port(!rc4.empty());
  Server server(loop, sc);
  std::string err;
  if (!server.start(&err)) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  daemon.spawn({BIN + "/tav_sim"}, {"TAV_SIM_ROOT=" + root}, dir + "/daemon.out",
               dir + "/daemon.err");
  const long hz = sysconf(_SC_CLK_TCK);
  printf("inventory of %d slots over %s%s, %d runs\n", slots, tcp ? "TCP" : "UDP",
         rc4.empty() ? "" : " with RC4", runs);
  struct Run {
    int64_t wall_ms;
    long long ticks;
    size_t commands;
    std::vector<int64_t> extra, gsm;
    bool ok;
  };
  std::vector<Run> done;
  int status = 0;
  for (int run = 0; run < runs; ++run) {
    JobOptions o;
    o.server = sc;
    o.job = "inventory";
    o.slots = slots;
    o.wait_ms = 40000;
    o.reset_first = run > 0;  // later runs start from a fresh answer-to-reset too
    o.expect_file = cards;
    o.progress = 0;
    long long c0 = cpu_ticks(daemon.pid());
    JobReport rep = run_job(loop, server, o);
    Run r{rep.wall_ms, cpu_ticks(daemon.pid()) - c0, 0, {}, {}, rep.exit_status == 0};
    if (!r.ok) status = 1;
    for (const auto &c : rep.cards) {
      if (!c.ok || !c.matched())
        fprintf(stderr, "slot %u: %s (RAND %s)\n", channel_slot(c.id), c.error.c_str(),
                c.rand.c_str());
      r.commands += c.cmd_ms.size() + (c.pps_sent.empty() ? 0 : 1);
      for (size_t i = 0; i < c.cmd_ms.size(); ++i) {
        if (c.cmd_ins[i] == 0x88)
          r.gsm.push_back(c.cmd_ms[i]);
        else
          r.extra.push_back(c.cmd_ms[i] - 150);
      }
    }
    done.push_back(std::move(r));
  }
  // The daemon's own use while nothing is relayed (keypad scan, timers),
  // taken off the runs' figures.
  long long idle0 = cpu_ticks(daemon.pid());
  int64_t i0 = mono_ms();
  loop.run_until([] { return false; }, 3000);
  double idle_per_ms =
      static_cast<double>(cpu_ticks(daemon.pid()) - idle0) / static_cast<double>(mono_ms() - i0);
  printf("daemon idle: %.1f %% of a core\n",
         idle_per_ms * 1000.0 * 100.0 / static_cast<double>(hz));
  printf("%-4s %-9s %-9s %-12s %-14s %-13s %-13s %-14s\n", "run", "wall s", "commands",
         "daemon cpu ms", "cpu us/command", "extra median", "extra p99", "RUN GSM median");
  for (size_t i = 0; i < done.size(); ++i) {
    const Run &r = done[i];
    double busy = static_cast<double>(r.ticks) - idle_per_ms * static_cast<double>(r.wall_ms);
    double cpu_ms = static_cast<double>(r.ticks) * 1000.0 / static_cast<double>(hz);
    double per_cmd_us = r.commands ? std::max(0.0, busy) * 1e6 / static_cast<double>(hz) /
                                         static_cast<double>(r.commands)
                                   : 0;
    printf("%-4zu %-9.2f %-9zu %-12.0f %-14.1f %-13.0f %-13.0f %-14.0f%s\n", i + 1,
           r.wall_ms / 1000.0, r.commands, cpu_ms, per_cmd_us, percentile(r.extra, 0.5),
           percentile(r.extra, 0.99), percentile(r.gsm, 0.5), r.ok ? "" : "  (some slots failed)");
  }
  printf(
      "extra: round trip minus the fixed 150 ms, in ms; includes the board's and server's "
      "share.\n");
  if (status != 0) {
    std::string st = BIN + "/tav_board --root " + root + " status > " + dir + "/status.txt 2>&1";
    if (system(st.c_str()) != 0) fprintf(stderr, "no board status\n");
  }
  daemon.stop();
  board.stop();
  if (keep || status != 0) {
    fprintf(stderr, "logs kept in %s\n", dir.c_str());
  } else {
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0) status = 1;
  }
  return status;
}
