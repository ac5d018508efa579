// The board's configuration store: a syscfgd child serving tmp/.syscfg-server,
// seeded with the board's keys and the --set overrides, and stopped with the
// board.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tav_board {

struct BoardOptions;
class Layout;

// The store keys the board seeds: pin map, keys, mode, server and the rest.
std::vector<std::pair<std::string, std::string>> board_defaults(int slots);

class StoreChild {
 public:
  StoreChild() = default;
  ~StoreChild() { stop(); }
  StoreChild(const StoreChild &) = delete;
  StoreChild &operator=(const StoreChild &) = delete;

  // Writes var/lib/syscfg/board-defaults, starts syscfgd on it (unless
  // --no-store), waits until it answers and applies the overrides. *pin_map
  // gets the pin map's keys as the daemon will read them: an existing store
  // may hold its own. False (logged) when the store cannot be had.
  bool start(const BoardOptions &opt, Layout &layout, std::map<std::string, std::string> *pin_map);
  // SIGTERM, then SIGKILL after 3 s; reaped.
  void stop();
  // A reaped child: true, logged, when it was the store.
  bool ended(pid_t pid, int status);

  pid_t pid() const { return pid_; }                 // 0 while none runs
  const std::string &file() const { return file_; }  // empty without a store

 private:
  pid_t pid_ = 0;
  std::string file_;
};

}  // namespace tav_board
