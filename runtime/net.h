// Sockets of the channels: a UDP socket bound to a local port, and a TCP
// socket bound before it connects. Plain blocking sockets with SO_REUSEADDR.
#pragma once

#include <sys/socket.h>

// A UDP socket bound to INADDR_ANY and the port's low 16 bits, or -1.
int socket_init(unsigned port);
// Binds fd (a new TCP socket when fd <= 0) to addr; the bound descriptor, or
// -1. A descriptor passed in stays the caller's in every outcome.
int tcp_bind(int fd, const struct sockaddr *addr, socklen_t len);
