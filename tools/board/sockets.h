// The board's Unix-domain sockets: the GPIO controller and the control
// socket are SOCK_SEQPACKET, one packet per request.
#pragma once

#include <string>

#include <sys/un.h>

#include "tools/fd.h"

namespace tav_board {

// False when the path does not fit an address.
bool fill_unix(sockaddr_un &sa, const std::string &path);
// A non-blocking listening socket at path (a file left there is replaced);
// not ok() on failure, with errno set.
tools::Fd listen_seqpacket(const std::string &path);
// A connection to the socket at path; not ok() on failure, with errno set.
tools::Fd connect_seqpacket(const std::string &path);

}  // namespace tav_board
