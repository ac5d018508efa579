// Everything a channel sends to its server: keepalives, the card's output,
// slot reports and network-check echoes, through one send step that counts
// UDP failures, repeats datagrams 20 ms later and drops broken TCP links.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/cli.h"
#include "link/protocol.h"
#include "runtime/app.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/net.h"
#include "runtime/timer.h"
#include "runtime/utils.h"

namespace {

constexpr const char *UART_MSG_FAIL_LINE = "channel%d Send uart msg: %m";

// How long the rest of a short TCP send may wait for the socket to drain:
// rounds of a 10 ms wait, about 100 ms in all.
constexpr int DRAIN_ROUNDS = 10;
constexpr int DRAIN_WAIT_MS = 10;

// Header, body, then the cipher over the whole message; returns its length.
int frame_build(const Cli *cli, uint8_t *frame, uint16_t type, uint32_t seq, const uint8_t *body,
                int n) {
  memset(frame, 0, FRAME_MAX);
  frame_sign(frame, static_cast<uint32_t>(cli->id), type, seq, cli->key != nullptr ? cli->key : "");
  if (n > 0) memcpy(frame + FRAME_HEADER_SIZE, body, static_cast<size_t>(n));
  int len = static_cast<int>(FRAME_HEADER_SIZE) + n;
  if (rc4_key != nullptr) rc4_crypt(frame, static_cast<size_t>(len), rc4_key);
  return len;
}

// Sends all len bytes on the TCP connection or fails: a message is never
// left half on the stream, where the server would lose its boundaries.
bool tcp_send_all(int fd, const uint8_t *frame, int len) {
  ssize_t n = send(fd, frame, static_cast<size_t>(len), MSG_DONTWAIT);
  if (n < 0) return false;
  int done = static_cast<int>(n);
  int rounds = 0;
  while (done < len) {
    if (rounds++ == DRAIN_ROUNDS) {
      errno = EAGAIN;
      return false;
    }
    struct pollfd p = {fd, POLLOUT, 0};
    int r = poll(&p, 1, DRAIN_WAIT_MS);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
      errno = EPIPE;
      return false;
    }
    n = send(fd, frame + done, static_cast<size_t>(len - done), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    done += static_cast<int>(n);
  }
  return true;
}

enum class UdpSend { Sent, Failed, PortMoved };

// One datagram to the server, counted: a success sets the failure count back
// to 10; a failure is logged (log_failure), takes one off, and the last one
// moves the channel to a new port, whose socket the datagram never saw.
template <class LogFailure>
UdpSend udp_send_counted(Cli *cli, const uint8_t *data, int len, LogFailure log_failure) {
  ssize_t n =
      sendto(cli->fd, data, static_cast<size_t>(len), MSG_DONTWAIT,
             reinterpret_cast<const struct sockaddr *>(&cli->server_addr), cli->server_addr_len);
  if (n >= 0) {
    cli->fail_count = 10;
    return UdpSend::Sent;
  }
  log_failure();
  cli->fail_count = static_cast<uint8_t>(cli->fail_count - 1);
  if (cli->fail_count != 0) return UdpSend::Failed;
  cli_change_local_port(cli);
  return UdpSend::PortMoved;
}

}  // namespace

int cli_send_frame(Cli *cli, const uint8_t *frame, int len, const char *fail_line,
                   SendFlags flags) {
  if (cli_is_tcp(cli)) {
    if (cli->fd < 0) return -1;  // no connection: the message is lost
    if (!tcp_send_all(cli->fd, frame, len)) {
      LOG_MSG("id:%d,send error:%m", cli->index);
      cli_link_lost(cli);
      return -1;
    }
    return 0;
  }
  UdpSend sent = udp_send_counted(cli, frame, len, [&] {
    // The one sender with a SYSERROR line is the network-check echo.
    if (has(flags, SendFlags::SyserrLine))
      log_syserr(0, "network_checking", __FILE_NAME__, __LINE__);
    else if (fail_line != nullptr)
      log_msg(0, "cli_send_frame", __FILE_NAME__, __LINE__, fail_line, cli->index);
  });
  if (sent == UdpSend::PortMoved) return -1;  // no repeat from the old socket
  if (has(flags, SendFlags::Repeat)) rsmsg_create(cli, frame, len, 1);
  return 0;
}

void keepAlive(Cli *cli) {
  LOG_MSG("cli%d sim_insert=%d sim_pw=%d", cli->id, cli->sim_insert, cli->sim_pw);
  if (cli->sim_insert != 0 && cli->sim_pw != 0) {
    timer_start(cli->port_timer, -1);
    uint8_t frame[FRAME_MAX];
    int len = frame_build(cli, frame, MSG_KEEPALIVE, static_cast<uint32_t>(cli->id), nullptr, 0);
    int r = cli_send_frame(cli, frame, len, nullptr, SendFlags::Repeat);
    // Without a connection the reconnect sends the next one; after a port
    // change its own keepalive has armed the timer.
    if (cli_is_tcp(cli) ? cli->fd < 0 : r < 0) return;
  }
  timer_start(cli->keepalive_timer, -1);
}

void send_uart_msg(Cli *cli, const uint8_t *bytes, int n) {
  if (n < 0) n = 0;
  if (n > NET_BATCH_MAX) n = NET_BATCH_MAX;
  uint32_t s = cli->seq++;
  cli_trace_simdata(cli, bytes, n, s, "net send");
  uint8_t frame[FRAME_MAX];
  int len = frame_build(cli, frame, MSG_SIM_DATA, s, bytes, n);
  cli_send_frame(cli, frame, len, UART_MSG_FAIL_LINE, SendFlags::Repeat);
}

void sim_state_report(Cli *cli, int type) {
  uint8_t frame[FRAME_MAX];
  int len = frame_build(cli, frame, static_cast<uint16_t>(type), static_cast<uint32_t>(cli->id),
                        nullptr, 0);
  cli_send_frame(cli, frame, len, UART_MSG_FAIL_LINE, SendFlags::Repeat);
}

void network_checking(Cli *cli, uint32_t seq, const uint8_t *check) {
  uint8_t frame[FRAME_MAX];
  int len = frame_build(cli, frame, MSG_NET_CHECK, seq, check + FRAME_HEADER_SIZE,
                        static_cast<int>(NET_CHECK_SIZE - FRAME_HEADER_SIZE));
  cli_send_frame(cli, frame, len, nullptr, SendFlags::SyserrLine);
}

void cli_change_local_port(Cli *cli) {
  LOG_MSG("cli%d change local port", cli->id);
  if (cli_is_tcp(cli)) {
    cli_link_lost(cli);
    return;
  }
  app_unwatch(cli->fd, cli, cli_callback);
  if (cli->fd >= 0) close(cli->fd);
  // The ports a channel walks lie in the range the kernel hands out to any
  // program's unbound sockets: a port some other socket holds is passed
  // over for the next one of the cycle. Only a socket that cannot be made at
  // all, or a cycle with every port held, leaves the channel without one.
  for (int tries = 0;; ++tries) {
    cli->local_port = cli_next_local_port(cli);
    cli->fd = socket_init(static_cast<unsigned>(cli->local_port));
    if (cli->fd >= 0) break;
    int err = errno;
    LOG_MSG("listen sock failed!: %m");
    if (err != EADDRINUSE || tries + 1 >= CLI_PORT_CYCLE)
      exit(1);  // a channel without a socket cannot go on
  }
  app_watch(cli->fd, POLLIN, cli, cli_callback);
  keepAlive(cli);
  cli->fail_count = 10;
}

void cli_link_lost(Cli *cli) {
  // A connect under way is no connection to lose: it ends on its own, by
  // success or by its time limit, and a retry armed now would tear down the
  // connection it is about to make.
  if (cli->fd < 0 && cli->connecting != 0) return;
  if (cli->fd >= 0) {
    app_unwatch(cli->fd, cli, cli_tcp_callback);
    close(cli->fd);
  }
  cli->fd = -1;
  cli_rx_drop(cli);
  timer_start(cli->reconnect_timer, 1);
}

Rsmsg *rsmsg_create(Cli *cli, const uint8_t *bytes, int size, int count) {
  Rsmsg *rsmsg = rsmsg_new();
  if (rsmsg == nullptr) {
    LOG_SYSERR();
    return nullptr;
  }
  rsmsg->count = count;
  rsmsg->size = size;
  rsmsg->timer = &rsmsg->own_timer;
  timer_init(
      rsmsg->timer, 20, rsmsg, [](void *c) { resend_msg(static_cast<Rsmsg *>(c)); }, "resend_msg");
  rsmsg->data = static_cast<uint8_t *>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
  if (rsmsg->data == nullptr) {
    LOG_SYSERR();
    rsmsg_free(rsmsg);
    return nullptr;
  }
  if (size > 0) memcpy(rsmsg->data, bytes, static_cast<size_t>(size));
  if (timer_start(rsmsg->timer, -1) < 0 || list_append(cli->rsmsg_list, rsmsg) < 0) {
    LOG_SYSERR();
    rsmsg_free(rsmsg);  // in no list yet: cli is not set
    return nullptr;
  }
  rsmsg->cli = cli;
  return rsmsg;
}

void resend_msg(Rsmsg *rsmsg) {
  timer_stop(rsmsg->timer);
  Cli *cli = rsmsg->cli;
  UdpSend sent = udp_send_counted(cli, rsmsg->data, rsmsg->size,
                                  [] { log_syserr(0, "resend_msg", __FILE_NAME__, __LINE__); });
  if (sent != UdpSend::PortMoved && --rsmsg->count > 0)
    timer_start(rsmsg->timer, -1);
  else
    rsmsg_free(rsmsg);
}

void cli_net_write(Cli *cli) {
  timer_stop(cli->net_write_timer);
  if (cli->net_len > 0) {
    send_uart_msg(cli, cli->net_buf, cli->net_len);
    cli->net_len = 0;
    memset(cli->net_buf, 0, sizeof cli->net_buf);
  }
}

void cli_trace_simdata(Cli *cli, const uint8_t *bytes, int n, uint32_t seq, const char *tag) {
  if (trace_level != cli->index && trace_level <= CLI_MAX) return;
  struct timeval now;
  clock_now(&now);
  // One line per call, written whole: built here, then one write of stdio.
  char line[2048];
  int len = snprintf(line, sizeof line, "channel%d seq=%d timestamp=%ld.%ld %s SIMDATA=", cli->id,
                     static_cast<int32_t>(seq), static_cast<long>(now.tv_sec),
                     static_cast<long>(now.tv_usec), tag);
  if (len < 0) return;
  if (len > static_cast<int>(sizeof line) - 1) len = static_cast<int>(sizeof line) - 1;
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < n; i++) {
    if (len + 3 > static_cast<int>(sizeof line)) {
      fwrite(line, 1, static_cast<size_t>(len), stdout);
      len = 0;
    }
    line[len++] = hex[bytes[i] >> 4];
    line[len++] = hex[bytes[i] & 0x0f];
  }
  line[len++] = '\n';
  fwrite(line, 1, static_cast<size_t>(len), stdout);
  fflush(stdout);
}
