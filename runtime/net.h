// Sockets of the channels: a UDP socket bound to a local port, and a TCP
// socket bound before it connects. Plain blocking sockets with SO_REUSEADDR.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

// Every local IPv4 address (INADDR_ANY) with the port's low 16 bits.
inline struct sockaddr_in any_addr(int port) {
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  return a;
}

// A UDP socket bound to INADDR_ANY and the port's low 16 bits, or -1.
int socket_init(unsigned port);
// Binds fd (a new TCP socket when fd <= 0) to addr; the bound descriptor, or
// -1. A descriptor passed in stays the caller's in every outcome.
int tcp_bind(int fd, const struct sockaddr *addr, socklen_t len);
