#include "tools/board/holders.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "tools/options.h"

namespace tav_board {

namespace {

// Calls found(pid) for every process other than this one with a descriptor
// that matches (it gets the descriptor's /proc path and its link text).
template <typename Match, typename Found>
void scan_descriptors(Match match, Found found) {
  DIR *proc = opendir("/proc");
  if (!proc) return;
  const pid_t self = getpid();
  while (dirent *p = readdir(proc)) {
    std::optional<int64_t> pid = tools::number(p->d_name, 1, INT32_MAX);
    if (!pid || *pid == self) continue;
    std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
    DIR *fds = opendir(fd_dir.c_str());
    if (!fds) continue;  // gone, or another user's
    while (dirent *f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      std::string fd_path = fd_dir + "/" + f->d_name;
      char target[512];
      ssize_t n = readlink(fd_path.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      if (match(fd_path, target)) {
        found(pid_t(*pid));
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
}

template <typename Match>
std::vector<Holder> holders_of(Match match) {
  std::vector<Holder> out;
  scan_descriptors(match, [&](pid_t pid) { out.push_back({pid, process_name(pid)}); });
  std::sort(out.begin(), out.end(), [](const Holder &a, const Holder &b) { return a.pid < b.pid; });
  return out;
}

}  // namespace

std::string process_name(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/comm";
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return "?";
  char name[64] = {};
  bool ok = fgets(name, sizeof name, f) != nullptr;
  fclose(f);
  if (!ok) return "?";
  std::string s(name);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::vector<Holder> file_holders(const std::vector<std::string> &paths) {
  // Files are told by device and inode: a path names another file in
  // another mount namespace (a second board under the same root in a
  // private /tmp).
  std::set<std::pair<dev_t, ino_t>> files;
  struct stat st;
  for (const std::string &p : paths)
    if (stat(p.c_str(), &st) == 0) files.insert({st.st_dev, st.st_ino});
  if (files.empty()) return {};
  // A line whose pseudo-terminal is gone (" (deleted)") is not this board's,
  // though its number may be taken again.
  return holders_of([&](const std::string &fd_path, const char *target) {
    std::string_view t(target);
    constexpr std::string_view GONE = " (deleted)";
    if (t.size() >= GONE.size() && t.substr(t.size() - GONE.size()) == GONE) return false;
    return stat(fd_path.c_str(), &st) == 0 && files.count({st.st_dev, st.st_ino}) > 0;
  });
}

std::vector<Holder> port_holders(uint16_t port, bool *bound) {
  // Each line of these tables: "sl local_address:port rem_address st ... uid
  // timeout inode", the port in hex.
  std::set<std::string> sockets;
  for (const char *table : {"/proc/net/udp", "/proc/net/udp6", "/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE *f = fopen(table, "re");
    if (!f) continue;
    char line[512];
    if (!fgets(line, sizeof line, f)) {  // the column titles
      fclose(f);
      continue;
    }
    while (fgets(line, sizeof line, f)) {
      char local[128];
      unsigned long inode = 0;
      if (sscanf(line, " %*s %127s %*s %*s %*s %*s %*s %*s %*s %lu", local, &inode) != 2) continue;
      const char *colon = strrchr(local, ':');
      if (colon && strtoul(colon + 1, nullptr, 16) == port && inode != 0)
        sockets.insert("socket:[" + std::to_string(inode) + "]");
    }
    fclose(f);
  }
  *bound = !sockets.empty();
  if (sockets.empty()) return {};
  return holders_of(
      [&](const std::string &, const char *target) { return sockets.count(target) > 0; });
}

std::string describe(const std::vector<Holder> &holders, const char *one, const char *several) {
  std::string out;
  for (const Holder &h : holders) {
    if (!out.empty()) out += ", ";
    out += h.name + " (pid " + std::to_string(h.pid) + ")";
  }
  if (!out.empty()) out += holders.size() == 1 ? one : several;
  return out;
}

}  // namespace tav_board
