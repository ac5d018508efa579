// Soak: the daemon on a simulated board of 128 slots under steady traffic
// (STATUS to every card, one after the other), with resets of a few slots,
// power switching through the control FIFO and restarts of the server, for
// a chosen time. Prints the daemon's resident memory, heap in use, open
// descriptors, armed timers and list nodes before the traffic and after it
// (once the records of the last messages have run out), and once a minute
// in between: all must be flat. Heap, timers and list nodes are read from
// the running daemon through gdb (its malloc_stats, timer_armed_count and
// the channels' lists). Runs itself in a network namespace of its own.
//
// usage: soak [--minutes M] [--slots N] [--tcp]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/paths.h"
#include "tools/proc_util.h"
#include "tools/server/server.h"
#include "tools/server/wire.h"

namespace {

using namespace tav;

const std::string BIN = TAV_BIN_DIR;
const Bytes STATUS_COMMAND = {0xA0, 0xF2, 0x00, 0x00, 0x16};
constexpr size_t STATUS_ANSWER = 25;  // INS, 22 bytes, 90 00
constexpr int64_t RESET_EVERY_MS = 15000;
constexpr int64_t POWER_EVERY_MS = 20000;
constexpr int64_t POWER_OFF_MS = 5000;
constexpr int64_t RESTART_EVERY_MS = 60000;
constexpr int SLOTS_EACH = 8;  // slots reset or switched off each time

// A stop signal ends the traffic early: the last figures are still taken
// and the board and the daemon stopped.
volatile sig_atomic_t stop_asked = 0;
void ask_stop(int) { stop_asked = 1; }

struct Options {
  double minutes = 10;
  int slots = 128;
  bool tcp = false;
};

long status_kb(pid_t pid, const char *field) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t p = s.find(field);
  return p == std::string::npos ? -1 : atol(s.c_str() + p + strlen(field));
}

int open_fds(pid_t pid) {
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

struct Figures {
  long rss_kb = -1, heap_in_use = -1;
  int fds = -1, timers = -1, list_nodes = -1;
};

// The daemon's own figures, read through gdb attached for a moment.
Figures probe(const std::string &dir, pid_t pid, const std::string &daemon_err) {
  Figures f;
  f.rss_kb = status_kb(pid, "VmRSS:");
  f.fds = open_fds(pid);
  std::string script = dir + "/probe.gdb";
  FILE *s = fopen(script.c_str(), "w");
  if (s == nullptr) return f;
  fputs(
      "set pagination off\n"
      "printf \"timers %d\\n\", (int) timer_armed_count()\n"
      "python\n"
      "n = 0\n"
      "t = gdb.parse_and_eval('cli_table')\n"
      "for i in range(t.type.range()[1] + 1):\n"
      "    c = t[i]\n"
      "    if int(c) == 0:\n"
      "        continue\n"
      "    for name in ('msg_list', 'rsmsg_list'):\n"
      "        l = c.dereference()[name]\n"
      "        if int(l) != 0:\n"
      "            n += int(l.dereference()['count'])\n"
      "print('list_nodes %d' % n)\n"
      "end\n"
      "call (void) malloc_stats()\n",
      s);
  fclose(s);
  size_t err_before = read_file(daemon_err).size();
  std::string out = dir + "/probe.out";
  // The program through /proc: its file may have been replaced meanwhile.
  std::string cmd = "gdb -nx -batch /proc/" + std::to_string(pid) + "/exe -p " +
                    std::to_string(pid) + " -x " + script + " > " + out + " 2>&1";
  if (system(cmd.c_str()) != 0) {
    fprintf(stderr, "gdb: %s\n", read_file(out).c_str());
    return f;
  }
  std::string o = read_file(out);
  if (size_t p = o.find("\ntimers "); p != std::string::npos) f.timers = atoi(o.c_str() + p + 8);
  if (size_t p = o.find("\nlist_nodes "); p != std::string::npos)
    f.list_nodes = atoi(o.c_str() + p + 12);
  // malloc_stats writes to the daemon's standard error: the total's in-use line.
  std::string e = read_file(daemon_err).substr(err_before);
  if (size_t p = e.find("Total (incl. mmap):"); p != std::string::npos) {
    if (size_t q = e.find("in use bytes", p); q != std::string::npos) {
      size_t eq = e.find('=', q);
      if (eq != std::string::npos) f.heap_in_use = atol(e.c_str() + eq + 1);
    }
  }
  return f;
}

void print(const char *when, const Figures &f) {
  printf(
      "%-8s RSS %6ld kB  heap in use %8ld B  descriptors %4d  timers armed %4d  list nodes %4d\n",
      when, f.rss_kb, f.heap_in_use, f.fds, f.timers, f.list_nodes);
  fflush(stdout);
}

// Keeps every slot it may talk to busy with STATUS, one after the other;
// a slot that was reset or switched off waits for its answer-to-reset, a
// command without an answer is sent again.
class Traffic : public ServerListener {
 public:
  void attach(Server *s) {
    server_ = s;
    slots_.clear();  // a new server knows no channel yet
  }
  void on_atr(Channel &ch) override {
    if (stopping) return;
    Slot &s = slots_[ch.id];
    s.paused = false;
    send(ch, s);
  }
  void on_sim_data(Channel &ch, const Bytes &b) override {
    auto it = slots_.find(ch.id);
    if (it == slots_.end() || it->second.paused) return;
    Slot &s = it->second;
    s.got += b.size();
    if (s.got < STATUS_ANSWER) return;
    ++answered;
    if (!stopping)
      send(ch, s);
    else
      ch.card_busy = false;
  }
  void pause(uint32_t id) {
    Slot &s = slots_[id];
    s.paused = true;
    s.sent = mono_ms();
    if (Channel *ch = server_->find(id)) ch->card_busy = false;
  }
  // Starts channels the server knows and this does not drive yet, and
  // sends again what went unanswered.
  void tick() {
    if (stopping) return;
    int64_t now = mono_ms();
    for (auto &[id, ch] : server_->channels()) {
      Slot &s = slots_[id];
      bool stale = now - s.sent > (s.paused ? 15000 : 3000);
      if (s.sent == 0 || stale) {
        s.paused = false;
        send(ch, s);
      }
    }
  }
  uint64_t answered = 0;
  bool stopping = true;  // until the first figures are taken

 private:
  struct Slot {
    int64_t sent = 0;
    size_t got = 0;
    bool paused = false;
  };
  void send(Channel &ch, Slot &s) {
    s.got = 0;
    s.sent = mono_ms();
    ch.card_busy = true;
    server_->send_sim_data(ch, STATUS_COMMAND);
  }
  Server *server_ = nullptr;
  std::map<uint32_t, Slot> slots_;
};

bool fifo_line(const std::string &root, const std::string &line) {
  std::string path = root + "/etc/ipin";
  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::string l = line + "\n";
  bool ok = write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  close(fd);
  return ok;
}

int run(const Options &o) {
  ScratchDir dir{"tav_soak"};
  Loop loop;
  ServerConfig sc;
  sc.verbose = -1;
  sc.udp_port = sc.tcp_port = server_port(false);
  Traffic traffic;
  auto server = std::make_unique<Server>(loop, sc);
  std::string err;
  if (!server->start(&err)) {
    fprintf(stderr, "server: %s\n", err.c_str());
    return 1;
  }
  traffic.attach(server.get());
  server->set_listener(&traffic);

  std::string cards = dir.path + "/cards.csv";
  std::string cmd =
      BIN + "/tav_board --print-cards --slots " + std::to_string(o.slots) + " > " + cards;
  if (system(cmd.c_str()) != 0) return 1;
  std::vector<std::string> args = {BIN + "/tav_board",
                                   "--root",
                                   dir.path + "/root",
                                   "--slots",
                                   std::to_string(o.slots),
                                   "--cards",
                                   cards,
                                   "--set",
                                   "TAV_SVR=127.0.0.1:" + std::to_string(server_port(false))};
  if (o.tcp) args.insert(args.end(), {"--set", "TAV_MODE=cli", "--set", "TAV_NET_TYPE=1"});
  Proc board, daemon;
  board.spawn(args, {}, dir.path + "/board.out", dir.path + "/board.err");
  if (!board.wait_output("tav_board ready:", 20000)) {
    fprintf(stderr, "board did not start: %s\n", board.err().c_str());
    return 1;
  }
  std::string daemon_err = dir.path + "/daemon.err";
  std::string root = dir.path + "/root";
  daemon.spawn({BIN + "/tav_sim"}, {"TAV_SIM_ROOT=" + root}, dir.path + "/daemon.out", daemon_err);
  if (!loop.run_until([&] { return server->channels().size() >= static_cast<size_t>(o.slots); },
                      60000)) {
    fprintf(stderr, "%zu of %d channels came up\n", server->channels().size(), o.slots);
    return 1;
  }
  // The reset sequences' last timers (no card detected: 2 s) run out first.
  loop.run_until([] { return false; }, 3000);
  printf(
      "soak: %d slots, %s, %.1f min; every %lld s %d slots reset, every %lld s %d switched off for "
      "%lld s, "
      "every %lld s the server restarted\n",
      o.slots, o.tcp ? "TCP" : "UDP", o.minutes, static_cast<long long>(RESET_EVERY_MS / 1000),
      SLOTS_EACH, static_cast<long long>(POWER_EVERY_MS / 1000), SLOTS_EACH,
      static_cast<long long>(POWER_OFF_MS / 1000), static_cast<long long>(RESTART_EVERY_MS / 1000));
  Figures start = probe(dir.path, daemon.pid(), daemon_err);
  print("start", start);
  traffic.stopping = false;

  int64_t t0 = mono_ms(), end = t0 + static_cast<int64_t>(o.minutes * 60000);
  int64_t next_reset = t0 + RESET_EVERY_MS, next_power = t0 + POWER_EVERY_MS,
          next_restart = t0 + RESTART_EVERY_MS;
  int64_t next_minute = t0 + 60000, power_on_at = 0;
  int resets = 0, switched = 0, restarts = 0, reset_at = 1, power_at = 1;
  std::vector<int> off;
  while (mono_ms() < end && !stop_asked) {
    loop.run_until([] { return false; }, 100);
    traffic.tick();
    int64_t now = mono_ms();
    if (now >= next_reset) {
      next_reset += RESET_EVERY_MS;
      for (int i = 0; i < SLOTS_EACH; ++i, reset_at = reset_at % o.slots + 1) {
        for (auto &[id, ch] : server->channels()) {
          if (static_cast<int>(channel_slot(id)) != reset_at) continue;
          traffic.pause(id);
          server->send(ch, MSG_SIM_RESET);
          ++resets;
        }
      }
    }
    if (now >= next_power && off.empty()) {
      next_power += POWER_EVERY_MS;
      power_on_at = now + POWER_OFF_MS;
      for (int i = 0; i < SLOTS_EACH; ++i, power_at = power_at % o.slots + 1) {
        if (fifo_line(root, "SOFF " + std::to_string(power_at))) off.push_back(power_at);
        for (auto &[id, ch] : server->channels())
          if (static_cast<int>(channel_slot(id)) == power_at) traffic.pause(id);
      }
    }
    if (!off.empty() && now >= power_on_at) {
      for (int s : off) switched += fifo_line(root, "SON " + std::to_string(s));
      off.clear();
    }
    if (now >= next_restart) {
      next_restart += RESTART_EVERY_MS;
      server.reset();
      server = std::make_unique<Server>(loop, sc);
      if (!server->start(&err)) {
        fprintf(stderr, "server restart: %s\n", err.c_str());
        return 1;
      }
      traffic.attach(server.get());
      server->set_listener(&traffic);
      ++restarts;
    }
    if (now >= next_minute) {
      next_minute += 60000;
      char when[16];
      snprintf(when, sizeof when, "%.0f min", static_cast<double>(now - t0) / 60000.0);
      Figures f = probe(dir.path, daemon.pid(), daemon_err);
      printf(
          "%-8s RSS %6ld kB  heap in use %8ld B  descriptors %4d  timers armed %4d  list nodes %4d "
          " "
          "(%llu answers so far)\n",
          when, f.rss_kb, f.heap_in_use, f.fds, f.timers, f.list_nodes,
          static_cast<unsigned long long>(traffic.answered));
      fflush(stdout);
    }
  }
  for (int s : off) switched += fifo_line(root, "SON " + std::to_string(s));
  // Traffic stops; the records of the last messages (2 s) and the reset
  // sequences of the last switching run out before the last figures.
  traffic.stopping = true;
  loop.run_until([] { return false; }, 8000);
  Figures last = probe(dir.path, daemon.pid(), daemon_err);
  print("end", last);
  printf(
      "soak: %llu STATUS answers, %d resets, %d power cycles, %d server restarts; "
      "change: RSS %+ld kB, heap %+ld B, descriptors %+d, timers %+d, list nodes %+d\n",
      static_cast<unsigned long long>(traffic.answered), resets, switched, restarts,
      last.rss_kb - start.rss_kb, last.heap_in_use - start.heap_in_use, last.fds - start.fds,
      last.timers - start.timers, last.list_nodes - start.list_nodes);
  server->set_listener(nullptr);
  daemon.stop();
  board.stop();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--minutes" && i + 1 < argc) {
      o.minutes = atof(argv[++i]);
    } else if (a == "--slots" && i + 1 < argc) {
      o.slots = std::max(1, std::min(128, atoi(argv[++i])));
    } else if (a == "--tcp") {
      o.tcp = true;
    } else {
      fprintf(stderr, "usage: soak [--minutes M] [--slots N] [--tcp]\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  // Once, in a network namespace of its own, as the daemon's benchmark runs.
  if (!getenv("TAV_BENCH_NETNS")) {
    tav::rerun_in_own_netns(TAV_NETNS_RUN, argc, argv);
    fprintf(stderr, "soak: no network namespace (%s); running without\n", strerror(errno));
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, ask_stop);
  signal(SIGTERM, ask_stop);
  return run(o);
}
