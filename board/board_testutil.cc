/*
 * Puts a test on a private platform root, private environment values and loopback sockets.
 * TempRoot and EnvVar save the old value when built and put it back when destroyed, so nested ones
 * must end in reverse order. With a UdpSink's address given to test_cli_new as the server, what
 * the channel sends waits in the sink until take() decodes it.
 */
#include "board/board_testutil.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "link/cli.h"
#include "link/protocol.h"
#include "runtime/log.h"
#include "runtime/timer.h"
#include "runtime/utils.h"

namespace boardtest {
namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

}  // namespace

TempRoot::TempRoot() {
  char tmpl[] = "/tmp/tavroot.XXXXXX";
  if (mkdtemp(tmpl)) path_ = tmpl;
  const char *old = getenv("TAV_SIM_ROOT");
  if (old) {
    had_old_ = true;
    old_ = old;
  }
  setenv("TAV_SIM_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (had_old_) {
    setenv("TAV_SIM_ROOT", old_.c_str(), 1);
  } else {
    unsetenv("TAV_SIM_ROOT");
  }
  // FTW_DEPTH visits a directory after its contents, so remove() finds it empty; FTW_PHYS keeps
  // the walk from following a symbolic link out of the tree.
  if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void TempRoot::mkdirs(const std::string &rel) const {
  std::string p = path_;
  size_t i = 0;
  // For "etc/cfg" the first pass makes etc (i 0, j 3), the second etc/cfg (i 4, j 7), and i 8 ends
  // the loop. Empty parts, as in "a//b", are skipped.
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (j > i) {
      p += "/" + rel.substr(i, j - i);
      mkdir(p.c_str(), 0755);
    }
    i = j + 1;
  }
}

void TempRoot::write_file(const std::string &rel, const std::string &text, int mode) const {
  size_t slash = rel.rfind('/');
  if (slash != std::string::npos) mkdirs(rel.substr(0, slash));
  std::string p = at(rel);
  FILE *f = fopen(p.c_str(), "w");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  // The umask limits the mode fopen creates with, and an existing file keeps its own; chmod sets
  // it exactly.
  chmod(p.c_str(), mode);
}

EnvVar::EnvVar(const char *name, const char *value) : name_(name) {
  const char *old = getenv(name);
  // had_old_ tells a variable that was unset from one set to an empty string, which the destructor
  // must restore differently.
  if (old) {
    had_old_ = true;
    old_ = old;
  }
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

EnvVar::~EnvVar() {
  if (had_old_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string read_file(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

UdpSink::UdpSink() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  addr_.sin_family = AF_INET;
  addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr_;
  // Port 0 lets the kernel choose; getsockname writes the chosen port back into addr_, where
  // addr() and port() read it.
  if (bind(fd_, reinterpret_cast<struct sockaddr *>(&addr_), sizeof addr_) < 0 ||
      getsockname(fd_, reinterpret_cast<struct sockaddr *>(&addr_), &len) < 0) {
    close(fd_);
    fd_ = -1;
  }
}

UdpSink::~UdpSink() {
  if (fd_ >= 0) close(fd_);
}

int UdpSink::port() const { return ntohs(addr_.sin_port); }

std::vector<UdpSink::Message> UdpSink::take(int wait_ms) {
  std::vector<Message> out;
  if (wait_ms > 0) {
    struct pollfd p = {fd_, POLLIN, 0};
    poll(&p, 1, wait_ms);
  }
  uint8_t buf[2048];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    // A datagram of zero bytes still counts; only a negative result, as from an empty queue, ends
    // the loop.
    if (n < 0) break;
    FrameHeader h = frame_header_decode(buf, static_cast<size_t>(n));
    out.push_back({h.id, h.type});
  }
  return out;
}

Cli *test_cli_new(int index, unsigned configured_id, const struct sockaddr_in &server) {
  Cli *cli = static_cast<Cli *>(calloc(1, sizeof(Cli)));
  cli_record_init(cli, nullptr, index, "127.0.0.1", configured_id, "123", 0);
  // The silence guard and the TCP timers would move the channel to a fixed
  // port: they do nothing here.
  for (Timer *t : {cli->port_timer, cli->reconnect_timer, cli->connect_timer})
    t->handler = [](void *) {};
  cli->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(cli->fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local);
  socklen_t len = sizeof local;
  getsockname(cli->fd, reinterpret_cast<struct sockaddr *>(&local), &len);
  cli->local_port = ntohs(local.sin_port);
  cli->server_addr = server;
  cli->server_addr_len = sizeof server;
  cli->led_pin = test_led_pin(index);
  cli->pwd_pin = test_pwd_pin(index);
  cli->rst_pin = test_rst_pin(index);
  cli_table_add(index, cli);
  return cli;
}

void test_cli_free(Cli *cli) {
  if (!cli) return;
  // The entry is cleared only while it still points to this record, so another one entered at the
  // same index stays.
  if (cli->index >= 1 && cli->index <= CLI_MAX && cli_table[cli->index] == cli)
    cli_table[cli->index] = nullptr;
  cli_flush(cli);
  if (cli->fd >= 0) close(cli->fd);
  cli_record_release(cli);
  free(cli);
}

}  // namespace boardtest
