// A channel's link to its server: creation of the channel, resolution of
// the server text, and the TCP connection, which is rebuilt whenever it
// fails. The connect never holds up the loop: it runs non-blocking, watched
// for writability, with a limit of its own.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpio/gpio.h"
#include "link/dns.h"
#include "link/cli.h"
#include "runtime/app.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/paths.h"
#include "runtime/sockaddr.h"
#include "runtime/timer.h"
#include "runtime/utils.h"

namespace {

constexpr int UDP_PORT = 56011;
constexpr int TCP_PORT = 56012;
constexpr int RC4_PORT_SHIFT = 200;
constexpr int ADDR_TEXT = 46;   // address text of a lookup, with its terminator
constexpr int HOSTS_NAME = 96;  // name buffer of an /etc/hosts line
constexpr int HOSTS_PIECES = 10;
constexpr int HOSTS_PIECE = 128;

// How long a dead connection lasts: data (at the latest the keepalive every
// 30 s) unacknowledged for 60 s makes the kernel drop the connection, which
// is then rebuilt 10 s later as any lost connection is. Two keepalive
// periods ride out a short outage; without it the kernel retries for about
// 15 minutes, and the 122 s silence guard never fires meanwhile, since every
// keepalive sent re-arms it. Retransmissions back off to 1 s at most (where
// the kernel has the option), so a connection carries again within a second
// of its path's return. Neither changes a byte the server receives.
constexpr int TCP_USER_TIMEOUT_MS = 60000;
constexpr int TCP_RTO_CAP_MS = 1000;
#ifndef TCP_RTO_MAX_MS
#define TCP_RTO_MAX_MS 44
#endif

void bound_dead_connection(int fd) {
  int timeout = TCP_USER_TIMEOUT_MS, rto = TCP_RTO_CAP_MS;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
  setsockopt(fd, IPPROTO_TCP, TCP_RTO_MAX_MS, &rto, sizeof rto);  // refused by older kernels
}

int bind_tcp(int port) {
  struct sockaddr_in a = any_addr(port);
  return tcp_bind(-1, reinterpret_cast<const struct sockaddr *>(&a), sizeof a);
}

// Copies the next blank-separated word of *p into out (size bytes); false
// when there is none or it does not fit.
bool next_word(const char **p, char *out, size_t size) {
  const char *s = *p;
  while (*s != '\0' && isspace(static_cast<unsigned char>(*s))) ++s;
  const char *e = s;
  while (*e != '\0' && !isspace(static_cast<unsigned char>(*e))) ++e;
  size_t n = static_cast<size_t>(e - s);
  *p = e;
  if (n == 0 || n >= size) return false;
  memcpy(out, s, n);
  out[n] = '\0';
  return true;
}

// The attempt under way is over: stop watching it and its limit.
int connect_end(Cli *cli) {
  int fd = cli->connect_fd;
  app_unwatch(fd, cli, cli_connect_callback);
  timer_stop(cli->connect_timer);
  cli->connecting = 0;
  cli->connect_fd = -1;
  return fd;
}

void connect_failed(Cli *cli, int fd) {
  int err = errno;
  close(fd);
  cli->fd = -1;
  char addr[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &cli->server_addr.sin_addr, addr, sizeof addr);
  errno = err;
  // The attempt's lines are the reconnect's, whoever ends the attempt.
  log_msg(0, "cli_reconnect", __FILE_NAME__, __LINE__, "cli:%d, cannot connect to %s:%d: %m\n",
          cli->index, addr, ntohs(cli->server_addr.sin_port));
  timer_start(cli->reconnect_timer, 1);
}

void connect_done(Cli *cli, int fd) {
  // The connection is used with MSG_DONTWAIT like any channel socket.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  cli->fd = fd;
  // A loss noticed while the attempt was under way is answered by it.
  timer_stop(cli->reconnect_timer);
  cli_rx_drop(cli);  // a new stream
  log_msg(0, "cli_reconnect", __FILE_NAME__, __LINE__, "id:%d, after connect", cli->index);
  app_watch(fd, POLLIN, cli, cli_tcp_callback);
  keepAlive(cli);
}

// Releases a record whose creation failed half-way; nothing outside refers
// to it but the uart.
void cli_discard(Cli *cli) {
  cli_record_release(cli);
  if (cli->fd >= 0) {
    if (!cli_is_tcp(cli)) app_unwatch(cli->fd, cli, cli_callback);
    close(cli->fd);
  }
  free(cli);
}

}  // namespace

Cli *cli_create(Uart *uart, int index, const char *server, unsigned configured_id, const char *key,
                int net_type) {
  Cli *cli = static_cast<Cli *>(calloc(1, sizeof(Cli)));
  if (cli == nullptr) {
    LOG_SYSERR();
    return nullptr;
  }
  cli->local_port = 30000 + (uart != nullptr ? uart->index : index);
  LOG_MSG("Creating cli%d local_port=%d", index, cli->local_port);

  const bool tcp = net_type == NET_TYPE_TCP;
  if (!tcp) {
    cli->fd = socket_init(static_cast<unsigned>(cli->local_port));
    if (cli->fd < 0) {
      LOG_MSG("listen sock failed!: %m");
      free(cli);
      return nullptr;
    }
    app_watch(cli->fd, POLLIN, cli, cli_callback);
  } else {
    cli->fd = bind_tcp(cli->local_port);
    if (cli->fd < 0) {
      LOG_MSG("tcp sock failed!: %m");
      free(cli);
      return nullptr;
    }
  }
  cli_seq_init(cli);
  if (!cli_record_init(cli, uart, index, server, configured_id, key, net_type)) {
    errno = ENOMEM;  // each of its parts is an allocation
    LOG_SYSERR();
    cli_discard(cli);
    return nullptr;
  }
  LOG_MSG("cli%d channel id %d", index, cli->id);

  gpio_pin_init(cli);
  sim_led_set(cli, 0);
  handle_simrst(cli);

  if (tcp) {
    cli_reconnect(cli);
  } else {
    fixed_server(cli, cli->server, net_type);
  }
  cli_table_add(index, cli);
  return cli;
}

void cli_seq_init(Cli *cli) {
  struct timeval now;
  clock_now(&now);
  srandom(static_cast<unsigned>(now.tv_sec + now.tv_usec));
  cli->seq = static_cast<uint32_t>(random());
}

void fixed_server(Cli *cli, const char *server, int net_type) {
  const bool tcp = net_type == NET_TYPE_TCP;
  long port = tcp ? TCP_PORT : UDP_PORT;
  char host[256];
  snprintf(host, sizeof host, "%s", server != nullptr ? server : "");
  char *colon = strchr(host, ':');
  if (colon != nullptr) {
    *colon = '\0';
    port = static_cast<long>(strtoul(colon + 1, nullptr, 0));
  }
  if (rc4_key != nullptr) port += RC4_PORT_SHIFT;

  char addr[ADDR_TEXT] = {};
  if (!server_lookup(host, addr)) {
    fprintf(stderr, "dns name error:%m\n");
    return;
  }
  LOG_MSG("server ip: %s:%d", addr, static_cast<int>(port));

  struct sockaddr_in sa = {};
  socklen_t len = sizeof sa;
  if (parse_addr(addr, reinterpret_cast<struct sockaddr *>(&sa), &len) < 0) return;
  sa.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  cli->server_addr = sa;
  cli->server_addr_len = sizeof sa;
  if (!tcp) keepAlive(cli);
}

bool server_lookup(const char *host, char *out) {
  if (local_hosts(host, out) == 0) return true;
  // An address as text is its own answer.
  struct in_addr v4;
  struct in6_addr v6;
  if (inet_pton(AF_INET, host, &v4) == 1) return inet_ntop(AF_INET, &v4, out, ADDR_TEXT) != nullptr;
  if (inet_pton(AF_INET6, host, &v6) == 1)
    return inet_ntop(AF_INET6, &v6, out, ADDR_TEXT) != nullptr;
  // A name for the name servers of /etc/resolv.conf, asked directly: the
  // board's static binary has no name service modules of its libc to load.
  unsigned char answer[NS_PACKETSZ];
  int n = res_query(host, ns_c_in, ns_t_a, answer, sizeof answer);
  if (n > 0 && dns_first_a(answer, n < NS_PACKETSZ ? n : NS_PACKETSZ, &v4))
    return inet_ntop(AF_INET, &v4, out, ADDR_TEXT) != nullptr;
  fprintf(stderr, "gethostbyname error for host %s:%m", host);
  return false;
}

int local_hosts(const char *host, char *out) {
  FILE *f = fopen(platform_path(PlatformPath::Hosts), "r");
  if (f == nullptr) {
    LOG_SYSERR();
    return -1;
  }
  char piece[HOSTS_PIECE];
  for (int i = 0; i < HOSTS_PIECES && fgets(piece, sizeof piece, f) != nullptr; ++i) {
    char addr[ADDR_TEXT] = {};
    char name[HOSTS_NAME] = {};
    const char *p = piece;
    // A word too long for its buffer makes the whole line unusable.
    if (!next_word(&p, addr, sizeof addr) || !next_word(&p, name, sizeof name)) continue;
    if (strcmp(name, host) == 0) {
      fclose(f);
      memcpy(out, addr, sizeof addr);
      return 0;
    }
  }
  fclose(f);
  return -1;
}

int cli_reconnect(Cli *cli) {
  if (cli->fd >= 0) {
    app_unwatch(cli->fd, cli, cli_tcp_callback);
    close(cli->fd);
    cli->fd = -1;
  }
  if (cli->connecting != 0) close(connect_end(cli));
  timer_stop(cli->reconnect_timer);
  cli->local_port = cli_next_local_port(cli);

  int fd = bind_tcp(cli->local_port);
  if (fd < 0) {
    LOG_MSG("tcp sock failed!: %m");
    timer_start(cli->reconnect_timer, 1);
    return -1;
  }
  bound_dead_connection(fd);
  fixed_server(cli, cli->server, cli->net_type);
  LOG_MSG("id:%d, fd:%d, port:%d before connect", cli->index, fd, cli->local_port);

  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    connect_failed(cli, fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<const struct sockaddr *>(&cli->server_addr),
              sizeof cli->server_addr) == 0) {
    connect_done(cli, fd);
    return 0;
  }
  if (errno != EINPROGRESS) {
    connect_failed(cli, fd);
    return -1;
  }
  cli->connect_fd = fd;
  cli->connecting = 1;
  app_watch(fd, POLLOUT, cli, cli_connect_callback);
  timer_start(cli->connect_timer, 1);
  return 0;
}

void cli_connect_callback(void *context, int events, int fd) {
  Cli *cli = static_cast<Cli *>(context);
  if (cli->connecting == 0 || fd != cli->connect_fd) return;
  if ((events & (EV_WRITE | EV_ERROR)) == 0) return;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  connect_end(cli);
  if (err == 0 && (events & EV_WRITE) != 0) {
    connect_done(cli, fd);
    return;
  }
  errno = err != 0 ? err : ECONNREFUSED;
  connect_failed(cli, fd);
}

void cli_connect_timeout(Cli *cli) {
  timer_stop(cli->connect_timer);
  if (cli->connecting == 0) return;
  int fd = connect_end(cli);
  errno = ETIMEDOUT;
  connect_failed(cli, fd);
}
