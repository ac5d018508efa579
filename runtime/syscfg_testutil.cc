/*
 * Runs a real syscfgd as a child process under a test's own root and talks to it over datagrams.
 * Construction starts the child, probes it until it replies, then writes the seed pairs through
 * the same request path that get and set use. Each request opens and closes its own socket, so
 * nothing carries over between exchanges. The answering_ flag joins the parts: start raises it,
 * while stop, kill or a failed seed pair clears it.
 */
#include "runtime/syscfg_testutil.h"
#include "runtime/clock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

std::string default_bin_dir() {
  const char *env = getenv("TAV_BIN_DIR");
  if (env && *env) return env;
  char exe[PATH_MAX];
  // readlink adds no terminating zero, so the returned length bounds the string.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return ".";
  std::string path(exe, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

TestSyscfgd::TestSyscfgd(std::string root, const SyscfgSeed &seed, const char *bin_dir)
    : root_(std::move(root)) {
  bin_ = (bin_dir ? std::string(bin_dir) : default_bin_dir()) + "/syscfgd";
  // The board's own paths, under the root.
  socket_path_ = root_ + "/tmp/.syscfg-server";
  store_path_ = root_ + "/var/lib/syscfg/store";
  log_path_ = root_ + "/syscfgd.log";
  if (!start()) return;
  for (const auto &[key, value] : seed) {
    // The child stays alive after a refused pair, but running() reports false.
    if (!set(key, value)) answering_ = false;
  }
}

TestSyscfgd::~TestSyscfgd() { stop(); }

bool TestSyscfgd::start() {
  // A live child is never started twice; one that never answered yields false here until it is
  // stopped.
  if (child_.running()) return running();
  mkdir(root_.c_str(), 0755);
  std::vector<std::string> env = tavtest::environment_without({"TAV_SIM_ROOT="});
  env.push_back("TAV_SIM_ROOT=" + root_);
  // Appending keeps the output of earlier runs across a restart.
  int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  bool started = child_.start({bin_}, env, -1, log_fd);
  if (log_fd >= 0) close(log_fd);
  if (!started) return false;
  answering_ = false;
  for (int64_t end = clock_monotonic_ms() + 5000; clock_monotonic_ms() < end;) {
    // Any reply counts, even a refusal, since only reachability is being probed.
    if (request("?__probe__")) {
      answering_ = true;
      return true;
    }
    if (child_.reaped()) return false;  // refused to start
    usleep(10000);
  }
  return false;
}

int TestSyscfgd::stop() {
  answering_ = false;
  return child_.running() ? child_.stop(5000) : -1;
}

void TestSyscfgd::kill() {
  answering_ = false;
  child_.kill();
}

std::optional<std::string> TestSyscfgd::request(const std::string &text) const {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // At least one zero must remain after the path, so its length must be below sizeof sun_path.
  if (socket_path_.size() >= sizeof addr.sun_path) return std::nullopt;
  memcpy(addr.sun_path, socket_path_.data(), socket_path_.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> reply;
  sa_family_t family = AF_UNIX;  // autobind: a unique abstract name to answer to
  if (bind(fd, reinterpret_cast<sockaddr *>(&family), sizeof family) == 0 &&
      sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr) >=
          0) {
    pollfd p = {fd, POLLIN, 0};
    char buf[4096];
    if (poll(&p, 1, 1000) == 1) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // An empty datagram is still a reply, so get checks for empty before reading the first
      // character.
      if (n >= 0) reply.emplace(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

std::optional<std::string> TestSyscfgd::get(const std::string &key) const {
  std::optional<std::string> reply = request("?" + key);
  if (!reply || reply->empty() || (*reply)[0] != '>') return std::nullopt;
  // A reply of ">" alone gives an empty string, distinct from nullopt.
  return reply->substr(1);
}

bool TestSyscfgd::set(const std::string &key, const std::string &value) const {
  std::optional<std::string> reply = request(key + "=" + value);
  return reply && reply->compare(0, 3, "!OK") == 0;
}

std::string TestSyscfgd::log() const {
  std::string text;
  int fd = open(log_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}
