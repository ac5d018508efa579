#include "tools/board/loop.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "tools/board/log.h"
#include "tools/board/sockets.h"
#include "tools/loop.h"

namespace tav_board {

using tools::Fd;

namespace {

// The first slot's local port on the daemon's side: one daemon, hence one
// board with a daemon, per network namespace.
constexpr uint16_t FIRST_SLOT_PORT = 30001;
// A second Ctrl-C within this time stops a board that a daemon still uses.
constexpr uint64_t INTERRUPT_AGAIN_MS = 5000;

}  // namespace

Board::Board(const BoardOptions &opt)
    : opt_(opt),
      layout_(opt.root),
      slots_(opt.verbose, gsmtap_),
      keys_(opt.verbose),
      lines_(slots_, keys_, opt.verbose),
      gpio_(lines_) {}

int Board::run() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sig_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));

  if (!setup()) {
    teardown();
    return 1;
  }
  printf("tav_board ready: root=%s slots=%d gpio=%s control=%s syscfgd_pid=%d\n", opt_.root.c_str(),
         opt_.slots, layout_.path("dev/gpio").c_str(), control_socket_path(opt_.root).c_str(),
         int(store_.pid()));
  fflush(stdout);
  loop();
  teardown();
  logf("stopped");
  return 0;
}

bool Board::setup() {
  if (!sig_.ok()) {
    logf("signalfd: %s", strerror(errno));
    return false;
  }
  std::string err;
  if (!opt_.gsmtap.empty() && !gsmtap_.open(opt_.gsmtap, &err)) {
    logf("%s", err.c_str());
    return false;
  }
  if (!layout_.make_dirs()) return false;
  // One board per root.
  if (connect_seqpacket(control_socket_path(opt_.root))) {
    logf("a board already runs under %s", opt_.root.c_str());
    return false;
  }
  if (!slots_.create(opt_.slots, opt_.cards, layout_) || !layout_.make_files()) return false;
  warn_port_taken();
  std::string gpio = layout_.path("dev/gpio");
  if (!gpio_.listen(gpio)) {
    logf("cannot serve %s: %s", gpio.c_str(), strerror(errno));
    return false;
  }
  layout_.created(gpio);
  std::map<std::string, std::string> pin_map;
  if (!store_.start(opt_, layout_, &pin_map)) return false;
  lines_.read_pin_map(pin_map);
  control_ = listen_seqpacket(control_socket_path(opt_.root));
  if (!control_.ok()) {
    logf("cannot serve %s: %s", control_socket_path(opt_.root).c_str(), strerror(errno));
    return false;
  }
  layout_.created(control_socket_path(opt_.root));
  return true;
}

void Board::teardown() {
  store_.stop();
  gpio_.close_all();
  control_.reset();
  slots_.clear();  // closes both ends of every pseudo-terminal
  layout_.remove_created();
  layout_.remove_free_daemon_lock();
}

// The loop waits on epoll (tools::Loop): a wake-up costs what is ready, not
// a poll over every slot's pseudo-terminal (about 100 us at 128 slots, paid
// in every card answer and every GPIO round trip). Ready descriptors are
// served in the order of the table poll used to get: signals, GPIO
// listener, control, GPIO clients, slots.
void Board::loop() {
  enum Rank : int { SIG, GPIO, CONTROL, CLIENT, SLOT };
  tools::Loop ev;
  if (!ev.ok()) {
    logf("epoll: %s", strerror(errno));
    return;
  }
  ev.watch(
      sig_.get(), POLLIN,
      [this](short) {
        signalfd_siginfo si;
        while (read(sig_.get(), &si, sizeof si) == sizeof si) on_signal(int(si.ssi_signo));
      },
      SIG);
  ev.watch(
      gpio_.listener(), POLLIN, [this](short) { gpio_.accept(); }, GPIO);
  ev.watch(
      control_.get(), POLLIN,
      [this](short) {
        Fd c(accept4(control_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c.ok()) on_control_client(c.get());
      },
      CONTROL);
  for (size_t i = 0; i < slots_.size(); ++i)
    ev.watch(
        slots_[i].master.get(), POLLIN, [this, i](short) { slots_.on_master(slots_[i]); }, SLOT);
  std::vector<int> clients;  // the GPIO clients watched
  while (!stopping_) {
    watch_clients(ev, &clients, CLIENT);
    uint64_t now = now_ms();
    uint64_t next = keys_.next_deadline(slots_.next_deadline(now + 200));
    ev.run_once(next > now ? int64_t(next - now) : 0);
    gpio_.drop_closed();
    now = now_ms();
    slots_.run_timers(now);
    keys_.run_timers(now);
    layout_.report_reboots(now_ms());
  }
}

// The GPIO clients in the loop: one that hung up (a turn before: a client
// is accepted before any is served) leaves it, one accepted since joins.
void Board::watch_clients(tools::Loop &ev, std::vector<int> *watched, int rank) {
  std::vector<int> now;
  for (size_t i = 0; i < gpio_.clients(); ++i)
    if (gpio_.client(i) >= 0) now.push_back(gpio_.client(i));
  for (int fd : *watched)
    if (std::find(now.begin(), now.end(), fd) == now.end()) ev.unwatch(fd);
  for (int fd : now) {
    if (ev.watching(fd)) continue;
    ev.watch(
        fd, POLLIN,
        [this, fd](short) {
          for (size_t i = 0; i < gpio_.clients(); ++i)
            if (gpio_.client(i) == fd) return gpio_.on_client(i);
        },
        rank);
  }
  *watched = std::move(now);
}

void Board::on_signal(int signo) {
  if (signo == SIGCHLD) {
    reap();
    return;
  }
  if (signo == SIGHUP) return;
  std::string held = describe(device_holders(), " still holds", " still hold");
  if (signo == SIGINT && !held.empty()) {
    uint64_t now = now_ms();
    if (!interrupted_at_ || now - interrupted_at_ > INTERRUPT_AGAIN_MS) {
      interrupted_at_ = now;
      logf(
          "%s the board's devices: stop the daemon first. Ctrl-C again within %llu s "
          "(or tav_board --root %s stop --force) stops the board anyway",
          held.c_str(), (unsigned long long)(INTERRUPT_AGAIN_MS / 1000), opt_.root.c_str());
      return;
    }
  }
  if (held.empty())
    logf("%s: stopping", strsignal(signo));
  else
    logf("%s: stopping while %s the board's devices", strsignal(signo), held.c_str());
  stopping_ = true;
}

void Board::reap() {
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) store_.ended(pid, status);
}

std::vector<Holder> Board::device_holders() const {
  std::vector<std::string> paths = {layout_.path("etc/ipin")};
  for (const Slot &s : slots_) paths.push_back(s.pts);
  std::vector<Holder> held = file_holders(paths);
  for (pid_t pid : gpio_.peers()) {
    if (pid == getpid()) continue;
    if (std::none_of(held.begin(), held.end(), [&](const Holder &h) { return h.pid == pid; }))
      held.push_back({pid, process_name(pid)});
  }
  return held;
}

void Board::warn_port_taken() const {
  bool bound = false;
  std::vector<Holder> held = port_holders(FIRST_SLOT_PORT, &bound);
  if (!bound) return;
  logf(
      "port %u (the first slot's) is already bound here%s%s: a daemon on this board could not "
      "bind its slots' ports. One board with a daemon per network namespace (unshare -n, ip netns)",
      unsigned(FIRST_SLOT_PORT), held.empty() ? " by a process this user cannot see" : " by ",
      describe(held).c_str());
}

int serve(const BoardOptions &opt) {
  Board b(opt);
  return b.run();
}

}  // namespace tav_board
