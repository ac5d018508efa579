#include "tools/board/layout.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/board/log.h"
#include "tools/fd.h"

namespace tav_board {

using tools::Fd;

std::string control_socket_path(const std::string &root) { return root + "/run/board.sock"; }

bool write_file(const std::string &path, const std::string &text, mode_t mode) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.ok()) return false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd.get(), text.data() + off, text.size() - off);
    if (n <= 0) return false;
    off += size_t(n);
  }
  // open applies the umask and ignores mode for a file that already exists; without this the
  // reboot script could end up not executable.
  return fchmod(fd.get(), mode) == 0;
}

// A file that cannot be opened reads as empty, so a missing reboot log means no requests.
std::string read_file(const std::string &path) {
  std::string out;
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

namespace {

std::string shell_quote(const std::string &s) {
  std::string q = "'";
  // A quote inside single quotes has to close them, add an escaped quote and reopen: a'b becomes
  // 'a'\''b'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

bool Layout::make_dirs() {
  // Parents stand before their children because mkdir makes one level only. Directories left from
  // an earlier run are accepted.
  for (const char *d : {"", "/dev", "/etc", "/sbin", "/tmp", "/run", "/var", "/var/log", "/var/lib",
                        "/var/lib/syscfg"}) {
    std::string p = root_ + d;
    if (mkdir(p.c_str(), 0755) < 0 && errno != EEXIST) {
      logf("cannot create %s: %s", p.c_str(), strerror(errno));
      return false;
    }
  }
  return true;
}

bool Layout::make_files() {
  std::string fifo = path("etc/ipin");
  // mkfifo fails on an existing path, so a leftover pipe is removed first.
  unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0666) < 0) {
    logf("cannot create %s: %s", fifo.c_str(), strerror(errno));
    return false;
  }
  created(fifo);
  if (!write_file(path("etc/hosts"),
                  "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"
                  "127.0.1.1\ttav-board\n",
                  0644)) {
    logf("cannot write %s", path("etc/hosts").c_str());
    return false;
  }
  std::string log = path("var/log/reboot-requests");
  std::string script =
      "#!/bin/sh\n"
      "# The simulated board's reboot command: records the request instead.\n"
      "printf '%s reboot%s\\n' \"$(date -u +%Y-%m-%dT%H:%M:%SZ)\" \"${*:+ $*}\" >> " +
      shell_quote(log) + "\n";
  if (!write_file(path("sbin/reboot"), script, 0755)) {
    logf("cannot write %s", path("sbin/reboot").c_str());
    return false;
  }
  // Requests logged by earlier runs count as seen and are not reported again.
  reboot_seen_ = reboot_lines().size();
  return true;
}

void Layout::remove_created() {
  for (const std::string &p : created_) unlink(p.c_str());
  created_.clear();
}

void Layout::remove_free_daemon_lock() {
  std::string lock = path("var/run/tav_sim.lock");
  Fd fd(open(lock.c_str(), O_RDWR | O_CLOEXEC));
  // Getting the lock without waiting shows that nobody else holds it, so the file is removed; a
  // lock in use stays.
  if (fd && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) unlink(lock.c_str());
}

std::vector<std::string> Layout::reboot_lines() const {
  std::vector<std::string> out;
  std::string text = read_file(root_ + "/var/log/reboot-requests");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline still counts, and empty lines are skipped.
    if (nl == std::string::npos) nl = text.size();
    if (nl > pos) out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

void Layout::report_reboots(uint64_t now) {
  // The whole log is read each time, so checks are at least 200 apart in units of now.
  if (now < next_reboot_check_) return;
  next_reboot_check_ = now + 200;
  std::vector<std::string> lines = reboot_lines();
  for (size_t i = reboot_seen_; i < lines.size(); ++i)
    logf("reboot requested: %s", lines[i].c_str());
  reboot_seen_ = lines.size();
}

}  // namespace tav_board
