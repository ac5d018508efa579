// The daemon as a whole on the simulated board, each figure beside its
// reference: start-up, idle CPU, the delay added to relayed commands, CPU per
// command beside the floor relay (poll_relay), and memory after a long run.
// Runs itself in a network namespace of its own (cmake/netns-run), so the
// daemon's fixed ports meet nothing else on the machine.
//
// usage: daemon_bench [--slots 8,32,128] [--runs N] [--commands N] [--minutes M]
//                     [--loaded] [--warm-up S] [--only start,idle,relay,long]
//                     [--modes udp,tcp,rc4] [--cores LIST] [--daemon-nice N]
//                     [--daemon-sched rr:PRIO|fifo:PRIO] [--standins-shared]
//                     [--relay-runs N]
//
// --loaded starts a CPU hog on every core (stress-ng --cpu 0) and lets it run
// for --warm-up seconds (at least 30: a hog a second old leaves the caches
// and the scheduler's history as a quiet machine's) before the figures.
// --cores pins the bench, the board, the daemon and the hog (one worker per
// core) to those cores, so a loaded run on a shared machine loads only them.
// Under the hog the stand-ins of what is not on the board's CPU (the server:
// this process; the cards: the simulated board) run at SCHED_FIFO 1, beyond
// its reach, so that what it adds is the daemon's and the kernel's; with
// --standins-shared they share the CPUs with it. --relay-runs N repeats each
// relay figure and gives the medians too.
// --daemon-nice and --daemon-sched give the daemon what its service unit can
// (Nice=, CPUSchedulingPolicy= with CPUSchedulingPriority=).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/udp_testutil.h"
#include "tools/proc_util.h"
#include "tools/server/server.h"
#include "tools/server/wire.h"

namespace {

using namespace tav;

const std::string BIN = TAV_BIN_DIR;
// STATUS: five bytes to the card, which answers its INS, 22 bytes and 90 00
// at once. Fixed times of the daemon for it: 50 ms write pacing, 100 ms
// batching after the card's last byte.
const Bytes STATUS_COMMAND = {0xA0, 0xF2, 0x00, 0x00, 0x16};
constexpr size_t STATUS_ANSWER = 25;
constexpr int64_t FIXED_US = 150000;

enum class Mode { Udp, Tcp, Rc4 };

// The hog runs this long before any loaded figure.
constexpr int HOG_WARM_UP_MIN_S = 30;

// What the daemon's service unit may set, applied to each daemon started.
struct DaemonSched {
  bool nice_set = false;
  int nice = 0;
  int policy = SCHED_OTHER;
  int priority = 0;
};
DaemonSched daemon_sched;

// Before the simulated board's command: under the hog, chrt -f 1 (see the
// head of this file).
std::vector<std::string> standin_prefix;

void apply_daemon_sched(pid_t pid) {
  if (daemon_sched.nice_set && setpriority(PRIO_PROCESS, pid, daemon_sched.nice) != 0)
    fprintf(stderr, "daemon_bench: nice %d: %s\n", daemon_sched.nice, strerror(errno));
  if (daemon_sched.policy != SCHED_OTHER) {
    sched_param p{};
    p.sched_priority = daemon_sched.priority;
    if (sched_setscheduler(pid, daemon_sched.policy, &p) != 0)
      fprintf(stderr, "daemon_bench: scheduling policy: %s\n", strerror(errno));
  }
}

// "2-4,7" as a CPU set; false when it names none.
bool parse_cores(const std::string &list, cpu_set_t *set) {
  CPU_ZERO(set);
  for (size_t p = 0; p < list.size();) {
    int a = atoi(list.c_str() + p), b = a;
    size_t dash = list.find('-', p), comma = list.find(',', p);
    if (dash != std::string::npos && (comma == std::string::npos || dash < comma))
      b = atoi(list.c_str() + dash + 1);
    for (int c = a; c <= b && c < CPU_SETSIZE; ++c) CPU_SET(c, set);
    p = comma == std::string::npos ? list.size() : comma + 1;
  }
  return CPU_COUNT(set) > 0;
}

struct Options {
  std::vector<int> slots = {8, 32, 128};
  int runs = 5;
  int commands = 20;
  double minutes = 10;
  bool loaded = false;
  int warm_up_s = HOG_WARM_UP_MIN_S;
  std::string cores;  // empty: every core
  bool standins_shared = false;
  int relay_runs = 1;
  std::string only = "start,idle,relay,long";
  std::string modes = "udp,tcp,rc4";
  bool want(const char *part) const { return only.find(part) != std::string::npos; }
  bool want_mode(Mode m) const {
    return modes.find(m == Mode::Udp ? "udp" : m == Mode::Tcp ? "tcp" : "rc4") != std::string::npos;
  }
};

// ns the process has run on a CPU so far (scheduler statistics).
// ns the process has waited, runnable, for a CPU so far.
int64_t run_delay_ns(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/schedstat");
  size_t sp = s.find(' ');
  return sp == std::string::npos ? -1 : std::stoll(s.substr(sp + 1));
}

int64_t cpu_ns(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/schedstat");
  return s.empty() ? -1 : std::stoll(s);
}

// ns the process has waited, runnable, for a CPU so far; -1 when unknown.
int64_t runqueue_ns(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/schedstat");
  size_t space = s.find(' ');
  return space == std::string::npos ? -1 : std::stoll(s.substr(space + 1));
}

long status_kb(pid_t pid, const char *field) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t p = s.find(field);
  return p == std::string::npos ? -1 : atol(s.c_str() + p + strlen(field));
}

// Resident kB of the [heap] mapping.
long heap_kb(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/smaps");
  size_t p = s.find("[heap]");
  if (p == std::string::npos) return 0;
  p = s.find("\nRss:", p);
  return p == std::string::npos ? -1 : atol(s.c_str() + p + 5);
}

double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

// A board of n slots under dir/root, with its cards and settings.
bool start_board(Proc &board, const std::string &dir, int n, const std::vector<std::string> &set) {
  std::string cards = dir + "/cards.csv";
  std::string cmd = BIN + "/tav_board --print-cards --slots " + std::to_string(n) + " > " + cards;
  if (system(cmd.c_str()) != 0) return false;
  std::vector<std::string> args = {BIN + "/tav_board", "--root",  dir + "/root", "--slots",
                                   std::to_string(n),  "--cards", cards};
  for (const auto &s : set) args.insert(args.end(), {"--set", s});
  args.insert(args.begin(), standin_prefix.begin(), standin_prefix.end());
  board.spawn(args, {}, dir + "/board.out", dir + "/board.err");
  if (board.wait_output("tav_board ready:", 20000)) return true;
  fprintf(stderr, "board did not start: %s\n", board.err().c_str());
  return false;
}

// ---- start-up --------------------------------------------------------------

// Whether the process is blocked in the loop's wait: poll over more than the
// one descriptor of a store or GPIO exchange, or any epoll wait.
bool in_loop_wait(pid_t pid) {
  char path[64], buf[256];
  snprintf(path, sizeof path, "/proc/%d/syscall", pid);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  char *end;
  long nr = strtol(buf, &end, 10);
  if (end == buf) return false;  // "running"
  unsigned long a0 = strtoul(end, &end, 16), a1 = strtoul(end, &end, 16);
  (void)a0;
  if (nr == SYS_poll || nr == SYS_ppoll) return a1 > 2;
  return nr == SYS_epoll_wait || nr == SYS_epoll_pwait
#ifdef SYS_epoll_pwait2
         || nr == SYS_epoll_pwait2
#endif
      ;
}

// Up to the first FIFO command, where the time went: on a CPU, runnable but
// waiting for one (the machine's load), and blocked (waiting on the store,
// the GPIO controller or the exec).
struct StartFigures {
  double first_poll_ms = -1, first_fifo_ms = -1;
  double cpu_ms = -1, runqueue_ms = -1, blocked_ms = -1;
};

// One start of the daemon on a fresh board: exec to its first wait in the
// loop, and to the log line of a FIFO command written as soon as the FIFO
// has a reader.
StartFigures one_start(int n) {
  StartFigures f;
  ScratchDir dir{"tav_dbench"};
  Proc board;
  sockaddr_in a = {};
  int sink = tavtest::loopback_socket(SOCK_DGRAM, &a);
  if (sink < 0) return f;
  if (!start_board(board, dir.path, n, {"TAV_SVR=127.0.0.1:" + std::to_string(ntohs(a.sin_port))}))
    return f;
  std::string root = dir.path + "/root";
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return f;
  int out = open((dir.path + "/daemon.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  std::vector<std::string> env = tavtest::environment_with({"TAV_SIM_ROOT=" + root});
  tavtest::ChildProcess daemon;
  int64_t t0 = mono_us();
  daemon.start({BIN + "/tav_sim"}, env, out, err[1]);
  pid_t pid = daemon.pid();
  apply_daemon_sched(pid);
  close(out);
  close(err[1]);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  std::string want = "id:" + std::to_string(n) + " POWER_OFF", log;
  std::string line = "SOFF" + std::to_string(n) + "\n";
  std::string fifo = root + "/etc/ipin";
  bool sent = false;
  while (mono_us() - t0 < 20000000) {
    if (f.first_poll_ms < 0 && in_loop_wait(pid)) f.first_poll_ms = (mono_us() - t0) / 1000.0;
    if (!sent) {
      int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) {
        sent = write(w, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        close(w);
      }
    }
    char buf[4096];
    ssize_t got = read(err[0], buf, sizeof buf);
    if (got > 0) {
      log.append(buf, static_cast<size_t>(got));
      if (log.find(want) != std::string::npos) {
        int64_t cpu = cpu_ns(pid), runqueue = runqueue_ns(pid);
        f.first_fifo_ms = (mono_us() - t0) / 1000.0;
        if (cpu >= 0 && runqueue >= 0) {
          f.cpu_ms = cpu / 1e6;
          f.runqueue_ms = runqueue / 1e6;
          f.blocked_ms = std::max(0.0, f.first_fifo_ms - f.cpu_ms - f.runqueue_ms);
        }
        break;
      }
    } else if (got == 0) {
      break;
    }
    usleep(50);
  }
  // A first wait that came after the command was handled is seen here.
  for (int i = 0; f.first_poll_ms < 0 && i < 2000; i++) {
    if (in_loop_wait(pid)) f.first_poll_ms = (mono_us() - t0) / 1000.0;
    usleep(50);
  }
  daemon.stop();
  close(err[0]);
  close(sink);
  board.stop();
  if (f.first_fifo_ms < 0)
    fprintf(stderr, "start-up at %d slots: no FIFO command handled; log:\n%s\n", n,
            log.substr(0, 2000).c_str());
  return f;
}

// ---- relay -----------------------------------------------------------------

const char *mode_name(Mode m) {
  return m == Mode::Udp ? "UDP" : m == Mode::Tcp ? "TCP" : "UDP+RC4";
}
const char *RC4_BENCH_KEY = "bench-rc4-key";

struct RelayFigures {
  std::vector<double> extra_ms;
  // Per cent of the relay's wall time each process waited, runnable, for a
  // CPU: who the machine's load holds up.
  double daemon_wait_pct = -1, board_wait_pct = -1, bench_wait_pct = -1;
  double cpu_us_per_cmd = -1, idle_pct = -1, server_share_ms = -1;
  long vmhwm_kb = -1, heap_kb = -1;
  size_t commands = 0;
};

// Keeps every slot busy with STATUS commands, one after the other, and
// times each from its send to the whole answer.
class StatusDriver : public ServerListener {
 public:
  StatusDriver(Server &s, int per_slot) : server_(s), per_slot_(per_slot) {}
  void on_atr(Channel &ch) override { atr_[ch.id] = true; }
  void on_sim_data(Channel &ch, const Bytes &b) override {
    auto it = busy_.find(ch.id);
    if (it == busy_.end()) return;
    Slot &s = it->second;
    s.got += b.size();
    if (s.got < STATUS_ANSWER) return;
    int64_t now = mono_us();
    if (recording_) extra_ms.push_back(static_cast<double>(now - s.sent - FIXED_US) / 1000.0);
    if (++s.done >= per_slot_ && per_slot_ > 0) {
      ch.card_busy = false;
      busy_.erase(it);
      return;
    }
    send(ch, s);
  }
  size_t ready() const { return atr_.size(); }
  // The slots' first commands spread over one command's fixed time, as busy
  // slots are in steady use; in step, every slot's answer would come in the
  // same millisecond and each would wait for all the others.
  void start(Loop &loop) {
    size_t n = 0;
    for (auto &[id, ch] : server_.channels())
      if (atr_.count(id)) n++;
    size_t k = 0;
    for (auto &[id, ch] : server_.channels()) {
      if (!atr_.count(id)) continue;
      busy_[id];
      ch.card_busy = true;
      uint32_t cid = id;
      loop.after(static_cast<int64_t>(k++ * (FIXED_US / 1000) / n), [this, cid] {
        Channel *c = server_.find(cid);
        auto it = busy_.find(cid);
        if (c && it != busy_.end()) send(*c, it->second);
      });
    }
  }
  bool idle() const { return busy_.empty(); }
  void stop() { per_slot_ = 1; }
  std::vector<double> extra_ms;
  bool recording_ = true;

 private:
  struct Slot {
    int64_t sent = 0;
    size_t got = 0;
    int done = 0;
  };
  void send(Channel &ch, Slot &s) {
    s.got = 0;
    s.sent = mono_us();
    server_.send_sim_data(ch, STATUS_COMMAND);
  }
  Server &server_;
  int per_slot_;
  std::map<uint32_t, bool> atr_;
  std::map<uint32_t, Slot> busy_;
};

// The server's own share: a card-data message sent to it from this process
// over the mode's transport, timed to the listener's call.
double server_share_ms(Loop &loop, Server &server, Mode mode) {
  struct Probe : ServerListener {
    int64_t got = 0;
    void on_sim_data(Channel &, const Bytes &) override { got = mono_us(); }
    void on_atr(Channel &) override { got = mono_us(); }
  } probe;
  server.set_listener(&probe);
  bool tcp = mode == Mode::Tcp;
  int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(tcp ? server.tcp_port() : server.udp_port());
  std::vector<double> v;
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
    const uint8_t body[25] = {0xF2};
    for (uint32_t i = 0; i < 30; i++) {
      Bytes m = build_message(999, MSG_SIM_DATA, i + 1, 1, body, sizeof body, server.config().key,
                              mode == Mode::Rc4 ? RC4_BENCH_KEY : "");
      probe.got = 0;
      int64_t t = mono_us();
      if (::send(fd, m.data(), m.size(), 0) != static_cast<ssize_t>(m.size())) break;
      loop.run_until([&] { return probe.got != 0; }, 1000);
      if (probe.got) v.push_back(static_cast<double>(probe.got - t) / 1000.0);
      loop.run_until([] { return false; }, tcp ? 25 : 2);  // past the server's gap between messages
    }
  }
  close(fd);
  server.set_listener(nullptr);
  return pct(v, 0.5);
}

struct Floor {
  double cpu_us_per_cmd = -1;
};

// The board's share: STATUS written by this process straight to every
// slot's device, as the daemon writes it, at the daemon's cadence (the
// slots spread over 150 ms, each command 150 ms after the last answer),
// each timed to its whole answer. What it measures is in the daemon's
// figure too: the kernel's pseudo-terminals both ways, the board's loop and
// its card, and one wake-up of a reader on the device.
std::vector<double> board_share(const std::string &root, int n, int per_slot) {
  std::vector<double> out;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds(static_cast<size_t>(n) + 1, -1);
  std::vector<size_t> got(fds.size(), 0);
  std::vector<int> done(fds.size(), 0);
  std::vector<int64_t> sent(fds.size(), 0), due(fds.size(), 0);
  int64_t start = mono_us();
  for (int s = 1; s <= n; s++) {
    std::string dev = root + "/dev/tav" + std::to_string(s);
    int fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio;
    if (fd < 0 || tcgetattr(fd, &tio) != 0) {
      fprintf(stderr, "board's share: cannot open %s\n", dev.c_str());
      if (fd >= 0) close(fd);
      continue;
    }
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    tcflush(fd, TCIFLUSH);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(s);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds[static_cast<size_t>(s)] = fd;
    due[static_cast<size_t>(s)] = start + (s - 1) * FIXED_US / n;
  }
  int open_slots = 0;
  for (int s = 1; s <= n; s++) open_slots += fds[static_cast<size_t>(s)] >= 0;
  int64_t end = mono_ms() + 120000;
  while (open_slots > 0 && mono_ms() < end) {
    int64_t now = mono_us(), next = now + 200000;
    for (int s = 1; s <= n; s++) {
      size_t i = static_cast<size_t>(s);
      if (due[i] == 0 || fds[i] < 0) continue;
      if (due[i] <= now) {
        got[i] = 0;
        sent[i] = mono_us();
        if (write(fds[i], STATUS_COMMAND.data(), STATUS_COMMAND.size()) < 0) perror("write");
        due[i] = 0;
      } else {
        next = std::min(next, due[i]);
      }
    }
    epoll_event ready[128];
    timespec wait = {static_cast<time_t>((next - now) / 1000000),
                     static_cast<long>((next - now) % 1000000) * 1000};
    int k = epoll_pwait2(ep, ready, 128, &wait, nullptr);
    for (int j = 0; j < k; j++) {
      size_t i = ready[j].data.u32;
      uint8_t buf[512];
      ssize_t r = read(fds[i], buf, sizeof buf);
      if (r <= 0) continue;
      got[i] += static_cast<size_t>(r);
      if (got[i] < STATUS_ANSWER) continue;
      out.push_back(static_cast<double>(mono_us() - sent[i]) / 1000.0);
      if (++done[i] >= per_slot)
        open_slots--;
      else
        due[i] = mono_us() + FIXED_US;
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  close(ep);
  return out;
}

// The floor relay on the same board, its cards still in session after the
// daemon: STATUS to every slot, one after the other, CPU per command.
Floor floor_run(const std::string &root, int n, int per_slot) {
  Floor f;
  Proc relay;
  relay.spawn({BIN + "/poll_relay", root, std::to_string(n)}, {}, root + "/../floor.out",
              root + "/../floor.err");
  if (!relay.wait_output("poll_relay ready", 5000)) {
    fprintf(stderr, "floor relay did not start: %s\n", relay.err().c_str());
    return f;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  std::vector<size_t> got(static_cast<size_t>(n) + 1, 0);
  std::vector<int> done(static_cast<size_t>(n) + 1, 0);
  uint8_t msg[37] = {0x78, 0x56, 0x21, 0x43};
  memcpy(msg + 32, STATUS_COMMAND.data(), STATUS_COMMAND.size());
  auto send_to = [&](int slot) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(30000 + slot));
    got[static_cast<size_t>(slot)] = 0;
    sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  };
  // The daemon's cadence: the slots spread over 150 ms, each command 150 ms
  // after the last answer, so the floor is not handed its work in batches.
  std::vector<int64_t> due(static_cast<size_t>(n) + 1, 0);
  int64_t start = mono_us();
  for (int s = 1; s <= n; s++) due[static_cast<size_t>(s)] = start + (s - 1) * FIXED_US / n;
  int64_t c0 = cpu_ns(relay.pid());
  size_t commands = 0;
  int open_slots = n;
  int64_t end = mono_ms() + 120000;
  while (open_slots > 0 && mono_ms() < end) {
    int64_t now = mono_us(), next = now + 200000;
    for (int s = 1; s <= n; s++) {
      int64_t &d = due[static_cast<size_t>(s)];
      if (d == 0) continue;
      if (d <= now) {
        send_to(s);
        d = 0;
      } else {
        next = std::min(next, d);
      }
    }
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>((next - now + 999) / 1000)) <= 0) continue;
    uint8_t buf[600];
    sockaddr_in from = {};
    socklen_t fl = sizeof from;
    ssize_t r;
    while ((r = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl)) > 0) {
      int slot = ntohs(from.sin_port) - 30000;
      if (slot < 1 || slot > n || r <= 32) continue;
      size_t &g = got[static_cast<size_t>(slot)];
      g += static_cast<size_t>(r - 32);
      if (g < STATUS_ANSWER) continue;
      g = 0;
      commands++;
      if (++done[static_cast<size_t>(slot)] >= per_slot)
        open_slots--;
      else
        due[static_cast<size_t>(slot)] = mono_us() + FIXED_US;
    }
  }
  int64_t c1 = cpu_ns(relay.pid());
  close(fd);
  relay.stop();
  if (commands)
    f.cpu_us_per_cmd = static_cast<double>(c1 - c0) / 1000.0 / static_cast<double>(commands);
  return f;
}

struct RelayRun {
  RelayFigures fig;
  Floor floor;
  std::vector<double> board_ms;
};

// A fresh board and daemon of n slots in the mode; every slot relays
// per_slot STATUS commands at once (or, with minutes, for that long).
RelayRun relay_run(int n, Mode mode, int per_slot, double minutes, bool with_floor, bool idle_only,
                   const char *daemon_name = "tav_sim") {
  RelayRun out;
  ScratchDir dir{"tav_dbench"};
  Loop loop;
  ServerConfig sc;
  sc.verbose = -1;
  if (mode == Mode::Rc4) sc.rc4_key = RC4_BENCH_KEY;
  sc.udp_port = sc.tcp_port = server_port(mode == Mode::Rc4);
  Server server(loop, sc);
  std::string err;
  if (!server.start(&err)) {
    fprintf(stderr, "server: %s\n", err.c_str());
    return out;
  }
  if (!idle_only) out.fig.server_share_ms = server_share_ms(loop, server, mode);
  server.channels().clear();
  std::vector<std::string> set = {"TAV_SVR=127.0.0.1:" + std::to_string(server_port(false))};
  if (mode == Mode::Tcp) set.insert(set.end(), {"TAV_MODE=cli", "TAV_NET_TYPE=1"});
  if (mode == Mode::Rc4) set.push_back(std::string("TAV_RC4_KEY=") + RC4_BENCH_KEY);
  Proc board, daemon;
  if (!start_board(board, dir.path, n, set)) return out;
  StatusDriver driver(server, minutes > 0 ? -1 : per_slot);
  server.set_listener(&driver);
  daemon.spawn({BIN + "/" + daemon_name}, {"TAV_SIM_ROOT=" + dir.path + "/root"},
               dir.path + "/daemon.out", dir.path + "/daemon.err");
  apply_daemon_sched(daemon.pid());
  if (!loop.run_until([&] { return driver.ready() >= static_cast<size_t>(n); }, 30000)) {
    fprintf(stderr, "%s %d slots: %zu answers-to-reset of %d\n", mode_name(mode), n, driver.ready(),
            n);
    return out;
  }
  // The reset sequences' last timers (no card detected: 2 s) run out first.
  loop.run_until([] { return false; }, 2500);
  int64_t i0 = cpu_ns(daemon.pid()), w0 = mono_us();
  loop.run_until([] { return false; }, 4000);
  double idle_per_us =
      static_cast<double>(cpu_ns(daemon.pid()) - i0) / 1000.0 / static_cast<double>(mono_us() - w0);
  out.fig.idle_pct = idle_per_us * 100.0;
  if (idle_only) return out;

  int64_t c0 = cpu_ns(daemon.pid()), t0 = mono_us();
  int64_t wait0[3] = {run_delay_ns(daemon.pid()), run_delay_ns(board.pid()),
                      run_delay_ns(getpid())};
  driver.start(loop);
  if (minutes > 0) {
    // Memory is sampled once a minute; the first sample is the baseline.
    int64_t end = mono_ms() + static_cast<int64_t>(minutes * 60000);
    long first = -1;
    while (mono_ms() < end) {
      loop.run_until([] { return false; }, std::min<int64_t>(60000, end - mono_ms()));
      long hwm = status_kb(daemon.pid(), "VmHWM:");
      if (first < 0) first = hwm;
      printf("  %.1f min: VmHWM %ld kB, VmRSS %ld kB, heap %ld kB, %zu commands\n",
             static_cast<double>(mono_us() - t0) / 6e7, hwm, status_kb(daemon.pid(), "VmRSS:"),
             heap_kb(daemon.pid()), driver.extra_ms.size());
      fflush(stdout);
    }
    driver.stop();
  }
  loop.run_until([&] { return driver.idle(); }, 120000);
  int64_t c1 = cpu_ns(daemon.pid()), t1 = mono_us();
  double *wait_pct[3] = {&out.fig.daemon_wait_pct, &out.fig.board_wait_pct,
                         &out.fig.bench_wait_pct};
  pid_t waiters[3] = {daemon.pid(), board.pid(), getpid()};
  for (int i = 0; i < 3; i++)
    *wait_pct[i] = static_cast<double>(run_delay_ns(waiters[i]) - wait0[i]) / 10.0 /
                   static_cast<double>(t1 - t0);
  out.fig.commands = driver.extra_ms.size();
  double busy_us =
      static_cast<double>(c1 - c0) / 1000.0 - idle_per_us * static_cast<double>(t1 - t0);
  if (out.fig.commands)
    out.fig.cpu_us_per_cmd = std::max(0.0, busy_us) / static_cast<double>(out.fig.commands);
  out.fig.extra_ms = driver.extra_ms;
  out.fig.vmhwm_kb = status_kb(daemon.pid(), "VmHWM:");
  out.fig.heap_kb = heap_kb(daemon.pid());
  server.set_listener(nullptr);
  daemon.stop();
  out.board_ms = board_share(dir.path + "/root", n, per_slot);
  if (with_floor) out.floor = floor_run(dir.path + "/root", n, per_slot);
  board.stop();
  return out;
}

// ---- the run ---------------------------------------------------------------

void usage() {
  fprintf(stderr,
          "usage: daemon_bench [--slots 8,32,128] [--runs N] [--commands N] [--minutes M]\n"
          "                    [--loaded] [--warm-up S] [--only start,idle,relay,long]\n"
          "                    [--modes udp,tcp,rc4] [--cores LIST] [--daemon-nice N]\n"
          "                    [--daemon-sched rr:PRIO|fifo:PRIO] [--standins-shared]\n"
          "                    [--relay-runs N]\n");
}

// The command line into o; -1 to go on, else the exit status.
int parse_options(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--slots") {
      o->slots.clear();
      std::string list = next();
      for (size_t p = 0; p < list.size();) {
        o->slots.push_back(atoi(list.c_str() + p));
        size_t c = list.find(',', p);
        p = c == std::string::npos ? list.size() : c + 1;
      }
    } else if (a == "--runs") {
      o->runs = std::max(1, atoi(next().c_str()));
    } else if (a == "--commands") {
      o->commands = std::max(1, atoi(next().c_str()));
    } else if (a == "--minutes") {
      o->minutes = atof(next().c_str());
    } else if (a == "--loaded") {
      o->loaded = true;
    } else if (a == "--warm-up") {
      o->warm_up_s = std::max(HOG_WARM_UP_MIN_S, atoi(next().c_str()));
    } else if (a == "--cores") {
      o->cores = next();
    } else if (a == "--daemon-nice") {
      daemon_sched.nice_set = true;
      daemon_sched.nice = atoi(next().c_str());
    } else if (a == "--standins-shared") {
      o->standins_shared = true;
    } else if (a == "--relay-runs") {
      o->relay_runs = std::max(1, atoi(next().c_str()));
    } else if (a == "--daemon-sched") {
      std::string v = next();
      daemon_sched.policy = v.rfind("fifo", 0) == 0 ? SCHED_FIFO : SCHED_RR;
      size_t colon = v.find(':');
      daemon_sched.priority = colon == std::string::npos ? 1 : atoi(v.c_str() + colon + 1);
    } else if (a == "--only") {
      o->only = next();
    } else if (a == "--modes") {
      o->modes = next();
    } else {
      usage();
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  return -1;
}

// Pins the run to --cores, says how the daemon is scheduled, and with
// --loaded starts the hog and lets it run its warm-up; false when the cores
// cannot be had.
bool pin_and_load(const Options &o, tavtest::ChildProcess &hog) {
  // Pinned here, the board, the daemon and the hog inherit the cores.
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (!o.cores.empty()) {
    cpu_set_t set;
    if (!parse_cores(o.cores, &set) || sched_setaffinity(0, sizeof set, &set) != 0) {
      fprintf(stderr, "daemon_bench: --cores %s: %s\n", o.cores.c_str(), strerror(errno));
      return false;
    }
    cores = CPU_COUNT(&set);
    printf("pinned to cores %s (%ld)\n", o.cores.c_str(), cores);
  }
  if (daemon_sched.nice_set || daemon_sched.policy != SCHED_OTHER)
    printf("daemon: nice %d, policy %s %d\n", daemon_sched.nice,
           daemon_sched.policy == SCHED_FIFO ? "fifo"
           : daemon_sched.policy == SCHED_RR ? "rr"
                                             : "other",
           daemon_sched.priority);
  if (o.loaded) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // One worker per core it may use (--cpu 0 counts every online core).
    hog.start({"/usr/bin/setsid", "stress-ng", "--cpu",
               o.cores.empty() ? "0" : std::to_string(cores), "--quiet"},
              tavtest::environment_with({}), null, null);
    close(null);
    printf("loaded: stress-ng --cpu (pid %d) on %ld cores, %d s before the figures\n", hog.pid(),
           cores, o.warm_up_s);
    // This process (the server) and the board at SCHED_FIFO 1; the daemon
    // and every other child start as ordinary processes.
    sched_param sp{};
    sp.sched_priority = 1;
    if (o.standins_shared) {
      printf("stand-ins (server, board and cards) share the CPUs with the hog\n");
    } else if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp) == 0) {
      standin_prefix = {"/usr/bin/chrt", "-f", "1"};
      printf("stand-ins (server, board and cards) at SCHED_FIFO 1, beyond the hog's reach\n");
    } else {
      printf("stand-ins share the CPUs with the hog: SCHED_FIFO: %s\n", strerror(errno));
    }
    fflush(stdout);
    sleep(static_cast<unsigned>(o.warm_up_s));
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (int status = parse_options(argc, argv, &o); status >= 0) return status;
  // Once, in a network namespace of its own; where none can be made the run
  // goes on beside the machine's other users of the ports.
  if (!getenv("TAV_BENCH_NETNS")) {
    tav::rerun_in_own_netns(TAV_NETNS_RUN, argc, argv);
    fprintf(stderr, "daemon_bench: no network namespace (%s); running without\n", strerror(errno));
  }
  signal(SIGPIPE, SIG_IGN);
  // The hog in a session of its own (setsid), so that its workers go with it.
  tavtest::ChildProcess hog;
  if (!pin_and_load(o, hog)) return 2;
  const char *label = o.loaded ? "loaded" : "quiet";
  std::vector<std::string> table;
  char line[1024];

  if (o.want("start")) {
    for (int n : o.slots) {
      std::vector<double> poll_ms, fifo_ms, cpu_ms, runqueue_ms, blocked_ms;
      for (int r = 0; r < o.runs; r++) {
        StartFigures f = one_start(n);
        if (f.first_poll_ms >= 0) poll_ms.push_back(f.first_poll_ms);
        if (f.first_fifo_ms >= 0) fifo_ms.push_back(f.first_fifo_ms);
        if (f.cpu_ms >= 0) {
          cpu_ms.push_back(f.cpu_ms);
          runqueue_ms.push_back(f.runqueue_ms);
          blocked_ms.push_back(f.blocked_ms);
        }
      }
      snprintf(line, sizeof line,
               "%-7s start-up %3d slots: first loop wait %7.1f ms, first FIFO command %7.1f ms"
               " (on a CPU %.1f, waiting for one %.1f, blocked %.1f)"
               "  (median of %zu; target at 128: <= %s ms)",
               label, n, pct(poll_ms, 0.5), pct(fifo_ms, 0.5), pct(cpu_ms, 0.5),
               pct(runqueue_ms, 0.5), pct(blocked_ms, 0.5), fifo_ms.size(),
               o.loaded ? "150" : "50");
      puts(line);
      fflush(stdout);
      table.push_back(line);
    }
  }
  if (o.want("idle")) {
    RelayRun r = relay_run(o.slots.back(), Mode::Udp, 0, 0, false, true);
    snprintf(line, sizeof line, "%-7s idle CPU %3d slots: %.2f %% of a core  (target <= 1 %%)",
             label, o.slots.back(), r.fig.idle_pct);
    puts(line);
    fflush(stdout);
    table.push_back(line);
  }
  if (o.want("relay")) {
    for (Mode m : {Mode::Udp, Mode::Tcp, Mode::Rc4}) {
      if (!o.want_mode(m)) continue;
      for (int n : o.slots) {
        std::vector<double> p50s, p99s, maxes, own_p99s, waits, cpus;
        for (int run = 0; run < o.relay_runs; run++) {
          bool floor = m == Mode::Udp;
          RelayRun r = relay_run(n, m, o.commands, 0, floor, false);
          const auto &e = r.fig.extra_ms;
          if (!e.empty()) {
            p50s.push_back(pct(e, 0.5));
            p99s.push_back(pct(e, 0.99));
            maxes.push_back(*std::max_element(e.begin(), e.end()));
            waits.push_back(r.fig.daemon_wait_pct);
            cpus.push_back(r.fig.cpu_us_per_cmd);
            if (!r.board_ms.empty())
              own_p99s.push_back(pct(e, 0.99) - pct(r.board_ms, 0.99) -
                                 std::max(0.0, r.fig.server_share_ms));
          }
          snprintf(line, sizeof line,
                   "%-7s relay %-7s %3d slots: added p50 %6.2f p99 %6.2f max %6.2f ms (server's "
                   "share %.2f ms "
                   "apart); %zu commands",
                   label, mode_name(m), n, pct(e, 0.5), pct(e, 0.99),
                   e.empty() ? 0 : *std::max_element(e.begin(), e.end()), r.fig.server_share_ms,
                   r.fig.commands);
          puts(line);
          table.push_back(line);
          // The board's share, measured apart right after on the same board,
          // beside the server's: less both, what is left is the daemon's own
          // (a difference of percentiles, not a percentile of differences).
          const auto &b = r.board_ms;
          if (!b.empty()) {
            double server = std::max(0.0, r.fig.server_share_ms);
            snprintf(line, sizeof line,
                     "%-7s       %-7s %3d slots: board's share p50 %6.2f p99 %6.2f max %6.2f ms "
                     "(pseudo-terminals, board, card); the daemon's own p50 %6.2f p99 %6.2f ms",
                     label, mode_name(m), n, pct(b, 0.5), pct(b, 0.99),
                     *std::max_element(b.begin(), b.end()), pct(e, 0.5) - pct(b, 0.5) - server,
                     pct(e, 0.99) - pct(b, 0.99) - server);
            puts(line);
            table.push_back(line);
          }
          snprintf(line, sizeof line,
                   "%-7s       %-7s %3d slots: waited for a CPU: daemon %.2f %%, board %.2f %%, "
                   "bench %.2f %% of the run",
                   label, mode_name(m), n, r.fig.daemon_wait_pct, r.fig.board_wait_pct,
                   r.fig.bench_wait_pct);
          puts(line);
          table.push_back(line);
          snprintf(line, sizeof line, "%-7s cpu   %-7s %3d slots: %.1f us per command", label,
                   mode_name(m), n, r.fig.cpu_us_per_cmd);
          if (floor && r.floor.cpu_us_per_cmd > 0) {
            size_t len = strlen(line);
            snprintf(line + len, sizeof line - len,
                     ", floor relay %.1f us: %.2fx  (target <= 1.3x)", r.floor.cpu_us_per_cmd,
                     r.fig.cpu_us_per_cmd / r.floor.cpu_us_per_cmd);
          }
          puts(line);
          fflush(stdout);
          table.push_back(line);
        }
        if (o.relay_runs > 1) {
          std::string each;
          for (double v : p99s) each += (each.empty() ? "" : " ") + std::to_string(v).substr(0, 4);
          snprintf(line, sizeof line,
                   "%-7s relay %-7s %3d slots: median of %zu runs: added p50 %6.2f p99 %6.2f max "
                   "%6.2f ms, the daemon's own p99 %6.2f ms, the daemon waited for a CPU %.2f %%, "
                   "%.1f us per command (p99 of each run: %s)",
                   label, mode_name(m), n, p99s.size(), pct(p50s, 0.5), pct(p99s, 0.5),
                   pct(maxes, 0.5), pct(own_p99s, 0.5), pct(waits, 0.5), pct(cpus, 0.5),
                   each.c_str());
          puts(line);
          fflush(stdout);
          table.push_back(line);
        }
      }
    }
  }
  if (o.want("long")) {
    int n = o.slots.back();
    // The dynamic build the tests run, then the static one linked as the
    // board's binary is.
    std::vector<const char *> daemons = {"tav_sim"};
#ifdef TAV_HAVE_STATIC_DAEMON
    daemons.push_back("tav_sim_static");
#endif
    for (const char *d : daemons) {
      printf("%s long run (%s): %d slots over UDP busy for %.1f min\n", label, d, n, o.minutes);
      RelayRun r = relay_run(n, Mode::Udp, 0, o.minutes, false, false, d);
      const auto &e = r.fig.extra_ms;
      snprintf(line, sizeof line,
               "%-7s after %.1f min at %d slots, %-14s: VmHWM %ld kB, heap %ld kB (target VmHWM <= "
               "2500 kB, flat); %zu commands, p99 %.2f ms",
               label, o.minutes, n, d, r.fig.vmhwm_kb, r.fig.heap_kb, r.fig.commands, pct(e, 0.99));
      puts(line);
      table.push_back(line);
    }
  }
  if (hog.running()) {
    kill(-hog.pid(), SIGTERM);
    if (hog.wait_exit(5000) == -1) hog.kill();
  }
  printf("\n== daemon figures (%s)\n", label);
  for (const auto &l : table) puts(l.c_str());
  return 0;
}
