// Who holds what: the processes behind open files and bound ports, read
// from /proc, so the board can name them when it warns.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tav_board {

struct Holder {
  pid_t pid;
  std::string name;  // the process's command name
};

// The command name of pid, or "?" when it cannot be read.
std::string process_name(pid_t pid);

// Processes other than this one with a descriptor open on one of the files
// at the paths (a link: the file it leads to).
std::vector<Holder> file_holders(const std::vector<std::string> &paths);

// Processes with a UDP or TCP socket on the local port in this network
// namespace. *bound tells whether any socket has the port, also when its
// holder cannot be seen (another user's process).
std::vector<Holder> port_holders(uint16_t port, bool *bound);

// "tav_sim (pid 12)" + one, or "tav_sim (pid 12), x (pid 13)" + several;
// empty when there are none.
std::string describe(const std::vector<Holder> &holders, const char *one = "",
                     const char *several = "");

}  // namespace tav_board
