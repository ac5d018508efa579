// The server and a board across an impaired wide-area path (bench/wan_net):
// loss, delay with jitter and reordering, outages. For each transport (UDP,
// TCP, RC4 over UDP) and condition it runs inventories and authentications
// over every slot, checks every answer against the card file and prints
// right / failed / silently wrong, with the median and 99th percentile of
// the cards' job times; after an outage, how soon every slot answered again.
// A benchmark, not a test: it prints figures and fails only when the rig
// itself cannot be built.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/wan_net.h"
#include "bench/wan_rig.h"
#include "tools/proc_util.h"

using namespace tav;

namespace {

const std::string BIN = TAV_BIN_DIR;

struct Condition {
  const char *name;
  int loss_permille = 0;
  int delay_ms = 0, jitter_ms = 0;
  int outage_ms = 0;
};

const Condition CONDITIONS[] = {
    {"clean"},
    {"1 % loss", 10},
    {"5 % loss", 50},
    {"10 % loss", 100},
    {"50 +- 20 ms delay", 0, 50, 20},
    {"2 s outage", 0, 0, 0, 2000},
    {"30 s outage", 0, 0, 0, 30000},
};

std::string times(const WanTally &t) {
  char b[64];
  snprintf(b, sizeof b, "median %.2f s, p99 %.2f s", wan_percentile(t.ms, 0.5) / 1000.0,
           wan_percentile(t.ms, 0.99) / 1000.0);
  return b;
}

void print_tally(const char *what, const WanTally &t) {
  printf("    %-9s %3d/%-3d right, %3d failed, %3d silently wrong; %s\n", what, t.right, t.total(),
         t.failed, t.wrong, times(t).c_str());
  for (const auto &w : t.wrongs) printf("      wrong: %s\n", w.c_str());
  for (size_t i = 0; i < t.failures.size() && i < 3; ++i)
    printf("      failed: %s\n", t.failures[i].c_str());
}

void run_condition(WanPath &path, WanRig &rig, const Condition &c, int inventories, int auths) {
  WanTally inv, au;
  printf("  %s\n", c.name);
  if (c.delay_ms && !path.set_delay(c.delay_ms, c.jitter_ms)) {
    printf("    not run: vde wirefilter is not installed (no delay, jitter or reordering)\n");
    return;
  }
  path.set_loss(c.loss_permille);
  std::vector<int64_t> back;
  int64_t since_return = 0;
  for (int i = 0; i < inventories; ++i) {
    if (c.outage_ms && i == 0) {
      // The outage begins a second into the first inventory.
      WanTally during;
      std::thread job([&] { rig.inventory(&during); });
      usleep(1000000);
      path.set_outage(true);
      usleep(static_cast<useconds_t>(c.outage_ms) * 1000);
      path.set_outage(false);
      since_return = tools::mono_ms();
      job.join();
      inv.add(during);
      since_return = tools::mono_ms() - since_return;  // the job in flight ended so long after
      back = rig.until_all_answer(60000);
      continue;
    }
    rig.inventory(&inv);
  }
  for (int i = 0; i < auths; ++i) rig.auth(&au);
  path.set_loss(0);
  if (c.delay_ms) path.set_delay(0, 0);
  print_tally("inventory", inv);
  print_tally("auth", au);
  if (c.outage_ms) {
    int64_t worst = 0;
    int never = 0;
    for (int64_t b : back) b < 0 ? ++never : worst = std::max(worst, b);
    printf(
        "    the job under way ended %.1f s after the path's return; every slot then "
        "answered a query within %.1f s more%s\n",
        since_return / 1000.0, worst / 1000.0,
        never ? (" (" + std::to_string(never) + " not within 60 s)").c_str() : "");
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  int slots = 16, inventories = 4, auths = 13;
  std::vector<std::string> transports = {"udp", "tcp", "rc4"}, only;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto num = [&] { return i + 1 < argc ? atoi(argv[++i]) : -1; };
    if (a == "--slots")
      slots = num();
    else if (a == "--inventories")
      inventories = num();
    else if (a == "--auths")
      auths = num();
    else if (a == "--transport" && i + 1 < argc)
      transports = {argv[++i]};
    else if (a == "--condition" && i + 1 < argc)
      only.push_back(argv[++i]);
    else if (a == "--keep")
      keep = true;
    else {
      fprintf(stderr,
              "usage: wan_bench [--slots N] [--inventories N] [--auths N] [--transport "
              "udp|tcp|rc4] [--condition NAME]... [--keep]\nconditions:");
      for (const auto &c : CONDITIONS) fprintf(stderr, " '%s'", c.name);
      fprintf(stderr, "\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (slots < 1 || slots > 128 || inventories < 0 || auths < 0) return 2;
  if (!getenv("TAV_BENCH_NETNS")) {
    rerun_in_own_netns(TAV_NETNS_RUN, argc, argv);
    fprintf(stderr, "wan_bench: no network namespace (%s)\n", strerror(errno));
    return 1;
  }
  char tmpl[] = "/tmp/tav_wan_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string scratch = tmpl;
  printf(
      "%d slots; per condition %d inventories (every card reset first) and %d auths of every "
      "slot\n",
      slots, inventories, auths);
  for (const std::string &tr : transports) {
    WanTransport t = tr == "tcp"   ? WanTransport::Tcp
                     : tr == "rc4" ? WanTransport::Rc4
                                   : WanTransport::Udp;
    const std::string dir = scratch + "/" + tr;
    system(("mkdir -p " + dir).c_str());
    WanPath path;
    WanRig rig;
    std::string err;
    if (!path.up(dir, &err) || !rig.start(BIN, dir, path, t, slots, {}, &err)) {
      fprintf(stderr, "wan_bench: %s (files kept in %s)\n", err.c_str(), dir.c_str());
      return 1;
    }
    printf("%s (%s)\n", wan_transport_name(t),
           path.can_delay() ? "through vde wirefilter" : "wirefilter not installed: bridged");
    for (const Condition &c : CONDITIONS) {
      bool want = only.empty();
      for (const auto &o : only) want = want || o == c.name;
      if (want) run_condition(path, rig, c, inventories, auths);
    }
    rig.stop();
  }
  if (keep)
    fprintf(stderr, "files kept in %s\n", scratch.c_str());
  else
    system(("rm -rf '" + scratch + "'").c_str());
  return 0;
}
