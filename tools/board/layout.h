// The root directory a board lays out as the daemon's TAV_SIM_ROOT: its
// folders, the control pipe, etc/hosts and the reboot command, and what it
// removes again at a stop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tav_board {

std::string control_socket_path(const std::string &root);

bool write_file(const std::string &path, const std::string &text, mode_t mode);
std::string read_file(const std::string &path);

class Layout {
 public:
  explicit Layout(std::string root) : root_(std::move(root)) {}
  ~Layout() { remove_created(); }
  Layout(const Layout &) = delete;
  Layout &operator=(const Layout &) = delete;

  const std::string &root() const { return root_; }
  std::string path(const char *rel) const { return root_ + "/" + rel; }

  // The folders, then etc/ipin, etc/hosts and sbin/reboot; false (logged)
  // on failure.
  bool make_dirs();
  bool make_files();
  // A socket, link or pipe made under the root: removed at the stop.
  void created(const std::string &path) { created_.push_back(path); }
  void remove_created();
  // The daemon's lock file (var/run/tav_sim.lock) outlives the daemon, whose
  // lock the kernel lets go: a board that stops takes it away when no
  // process holds it.
  void remove_free_daemon_lock();

  // The lines sbin/reboot recorded, oldest first.
  std::vector<std::string> reboot_lines() const;
  // Logs the reboot requests made since the last call (at most every 200 ms).
  void report_reboots(uint64_t now);

 private:
  std::string root_;
  std::vector<std::string> created_;
  size_t reboot_seen_ = 0;
  uint64_t next_reboot_check_ = 0;
};

}  // namespace tav_board
