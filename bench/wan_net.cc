#include "bench/wan_net.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace tav {

namespace {

bool sh(const std::string &cmd) {
  int rc = system((cmd + " >/dev/null 2>&1").c_str());
  if (rc != 0) rc = system(cmd.c_str());
  if (rc != 0) fprintf(stderr, "wan: failed (%d): %s\n", rc, cmd.c_str());
  return rc == 0;
}

std::string net_ns(pid_t pid) {
  char buf[64] = "";
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A sleeper in a network namespace of its own, once the kernel shows it there.
bool hold_namespace(Proc &p, const std::string &dir, const char *name) {
  p.spawn({"/usr/bin/unshare", "--net", "--", "/bin/sleep", "1000000"}, {},
          dir + "/" + name + ".out", dir + "/" + name + ".err");
  const std::string self = net_ns(getpid());
  for (int i = 0; i < 300; ++i) {
    std::string ns = net_ns(p.pid());
    if (!ns.empty() && ns != self) return true;
    usleep(10000);
  }
  return false;
}

std::string find_program(const char *name) {
  for (const char *d : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    std::string p = std::string(d) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

int read_pid(const std::string &path) {
  std::ifstream f(path);
  int pid = 0;
  f >> pid;
  return pid;
}

// Both ends filter what arrives on their link: loss and outage chains, and
// on the board a chain for drops by content.
const char *FILTER_TABLE = R"(table inet tavwan {
  chain loss {}
  chain outage {}
  chain match {}
  chain input { type filter hook input priority 0; policy accept;
    iifname "wan0" jump outage
    iifname "wan0" jump loss
    iifname "wan0" jump match
  }
})";

}  // namespace

std::vector<std::string> WanPath::in_board(std::vector<std::string> args) const {
  std::vector<std::string> cmd = {"/usr/bin/nsenter", "-t", std::to_string(board_.pid()), "-n",
                                  "--"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

bool WanPath::nft(bool board, const std::string &script) {
  const std::string file = dir_ + "/nft.rules";
  {
    std::ofstream f(file);
    f << script << "\n";
  }
  std::string pre = board ? "nsenter -t " + std::to_string(board_.pid()) + " -n -- " : "";
  return sh(pre + "nft -f " + file);
}

bool WanPath::up(const std::string &dir, std::string *error) {
  dir_ = dir;
  if (!hold_namespace(middle_, dir, "middle") || !hold_namespace(board_, dir, "board")) {
    *error = "cannot make a network namespace (root or a user namespace is needed)";
    return false;
  }
  built_ = true;
  const std::string M = std::to_string(middle_.pid()), B = std::to_string(board_.pid());
  const std::string in_m = "nsenter -t " + M + " -n -- ", in_b = "nsenter -t " + B + " -n -- ";
  bool ok = sh("ip link add wan0 type veth peer name ms netns " + M) &&
            sh("ip addr add " + std::string(SERVER_IP) + "/24 dev wan0") &&
            sh("ip link set wan0 up") && sh("ip link set lo up") &&
            sh(in_m + "ip link add wan0 type veth peer name mb netns " + B) &&
            sh(in_m + "ip link set wan0 name mb") &&
            sh(in_b + "sh -c 'ip link set lo up && ip addr add " + BOARD_IP +
               "/24 dev mb && ip link set mb name wan0 && ip link set wan0 up'");
  if (!ok) {
    *error = "cannot link the namespaces (iproute2)";
    return false;
  }
  wirefilter_ = find_program("wirefilter");
  std::string sw = find_program("vde_switch");
  if (!wirefilter_.empty() && !sw.empty()) {
    // Each link ends on a bridge with a vde switch's tap; wirefilter joins
    // the two switches.
    for (const char *side : {"s", "b"}) {
      std::string pidfile = dir + "/switch_" + side + ".pid";
      ok = ok &&
           sh(in_m + sw + " -d -s " + dir + "/sw_" + side + " -t tp" + side + " -p " + pidfile);
      int pid = 0;
      for (int i = 0; ok && i < 200 && (pid = read_pid(pidfile)) <= 0; ++i) usleep(10000);
      if (pid > 0) daemon_pids_.push_back(pid);
      ok = ok && pid > 0 &&
           sh(in_m + "sh -c 'ip link add br" + side + " type bridge && ip link set m" + side +
              " master br" + side + " && ip link set tp" + side + " master br" + side +
              " && ip link set m" + side + " up && ip link set tp" + side +
              " up && ip link set br" + side + " up'");
    }
    ok = ok && start_wirefilter();
  } else {
    wirefilter_.clear();
    ok = sh(in_m +
            "sh -c 'ip link add br0 type bridge && ip link set ms master br0 && ip link "
            "set mb master br0 && ip link set ms up && ip link set mb up && ip link set "
            "br0 up'");
  }
  ok = ok && nft(false, FILTER_TABLE) && nft(true, FILTER_TABLE);
  if (!ok) *error = "cannot build the path (vde2, nftables)";
  return ok;
}

bool WanPath::start_wirefilter() {
  // As a daemon: in the foreground it ends when its standard input does.
  const std::string mgmt = dir_ + "/wirefilter.mgmt", pidfile = dir_ + "/wirefilter.pid";
  if (!sh("nsenter -t " + std::to_string(middle_.pid()) + " -n -- " + wirefilter_ + " -N -M " +
          mgmt + " -v " + dir_ + "/sw_s:" + dir_ + "/sw_b --daemon --pidfile " + pidfile))
    return false;
  int pid = 0;
  for (int i = 0; i < 300; ++i) {
    if (pid <= 0 && (pid = read_pid(pidfile)) > 0) daemon_pids_.push_back(pid);
    if (pid > 0 && access(mgmt.c_str(), F_OK) == 0) return true;
    usleep(10000);
  }
  fprintf(stderr, "wan: wirefilter did not start\n");
  return false;
}

bool WanPath::wirefilter_command(const std::string &cmd) {
  tools::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  const std::string mgmt = dir_ + "/wirefilter.mgmt";
  snprintf(a.sun_path, sizeof a.sun_path, "%s", mgmt.c_str());
  if (!fd || connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) return false;
  const std::string line = cmd + "\n";
  if (write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  // The answer ends with a status line ("1000 Success" or an error number).
  std::string got;
  char buf[512];
  for (int64_t end = tools::mono_ms() + 2000; tools::mono_ms() < end;) {
    struct pollfd p = {fd.get(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.find("1000 ") != std::string::npos) return true;
    if (got.find("\n15") != std::string::npos || got.find("\n14") != std::string::npos) break;
  }
  fprintf(stderr, "wan: wirefilter '%s': %s\n", cmd.c_str(), got.c_str());
  return false;
}

bool WanPath::set_delay(int delay_ms, int jitter_ms) {
  if (!can_delay()) return false;
  return wirefilter_command("delay " + std::to_string(delay_ms) + "+" + std::to_string(jitter_ms));
}

bool WanPath::set_loss(int permille) {
  std::string rule = "flush chain inet tavwan loss\n";
  if (permille > 0)
    rule += "add rule inet tavwan loss numgen random mod 1000 < " + std::to_string(permille) +
            " drop\n";
  return nft(false, rule) && nft(true, rule);
}

bool WanPath::set_outage(bool on) {
  std::string rule = "flush chain inet tavwan outage\n";
  if (on) rule += "add rule inet tavwan outage drop\n";
  // Both ends at once, as near as two commands allow: the board's first.
  return nft(true, rule) && nft(false, rule);
}

bool WanPath::drop_matching(int port, size_t offset, const std::string &hex, int count, int size) {
  std::string rule = "flush chain inet tavwan match\n";
  if (count > 0)
    rule += "add rule inet tavwan match udp dport " + std::to_string(port) + " @th," +
            std::to_string(64 + 8 * offset) + "," + std::to_string(4 * hex.size()) + " 0x" + hex +
            " quota until " + std::to_string(count * size) + " bytes counter drop\n";
  return nft(true, rule);
}

long WanPath::dropped_matching() {
  const std::string out = dir_ + "/nft.list";
  if (system(("nsenter -t " + std::to_string(board_.pid()) +
              " -n -- nft list chain inet tavwan match > " + out + " 2>/dev/null")
                 .c_str()) != 0)
    return -1;
  std::string text = tavtest::read_file(out);
  size_t at = text.find("counter packets ");
  return at == std::string::npos ? 0 : atol(text.c_str() + at + 16);
}

void WanPath::down() {
  if (!built_) return;
  built_ = false;
  for (int pid : daemon_pids_) kill(pid, SIGTERM);
  daemon_pids_.clear();
  sh("nft delete table inet tavwan");
  sh("ip link del wan0");  // its peer goes with it; the others go with their namespaces
  board_.stop();
  middle_.stop();
}

}  // namespace tav
