// The command line's side of a running board: control requests over its
// control socket, and the commands that need no board process (writing the
// daemon's control pipe, waiting for a board). Each returns the process exit
// status: 0 done, 1 refused, 2 bad usage or no board.
#pragma once

#include <string>
#include <vector>

namespace tav_board {

// Sends one request (the command's words) to the board under root; prints
// the answer.
int control(const std::string &root, const std::vector<std::string> &request, bool json);

// Waits until the board under root answers (a board starting there) and,
// with daemon, until a daemon reads its control pipe.
int wait_ready(const std::string &root, bool daemon, bool json);

// Writes the lines into root/etc/ipin without waiting for a reader.
int write_fifo(const std::string &root, const std::vector<std::string> &lines, bool json);

// A failure on the command line: with json one JSON object
// {"ok":false,"error":why} on stdout, else a line on stderr. Returns status.
int refuse(bool json, int status, const std::string &why);

}  // namespace tav_board
