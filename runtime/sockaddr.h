// IPv4 socket addresses from dotted-quad text.
#pragma once

#include <sys/socket.h>

// 1 when addr is AF_INET and len is 0 (not given) or at least 16; else 0
// (a length of 1..15 also logs a FAILED line).
int is_valid_addr(const struct sockaddr *addr, socklen_t len);
// "a.b.c.d[:port]" into a 16-byte sockaddr_in; 0, or -1 with nothing written.
// *len is only read and must be at least 16.
int parse_addr(const char *text, struct sockaddr *dest, const socklen_t *len);
