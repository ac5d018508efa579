/*
 * Plays a fuzz input as a series of events against one channel and its UART. The first byte sets
 * global switches; after that each event byte picks server data, passing time, card bytes or a
 * card reset. For the socket transports from_server sends the data and then calls the channel's
 * callback directly. daemon_reset runs before and after the script.
 */
#include "fuzz/channel_script.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "link/cli.h"
#include "link/cli_testutil.h"
#include "runtime/app.h"
#include "runtime/clock_testutil.h"
#include "runtime/timer.h"
#include "sim/uart.h"

namespace fuzz {
namespace {

constexpr int SLOT = 1;
char RC4_FUZZ_KEY[] = "fuzzkey";

int udp_socket(sockaddr_in *addr) {
  int fd = tavtest::loopback_socket(SOCK_DGRAM | SOCK_NONBLOCK, addr);
  if (fd < 0) abort();
  return fd;
}

void drain(int fd) {
  uint8_t buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

struct Sides {
  Transport transport;
  int server = -1;    // UDP: the server's socket; TCP: the server's end of the stream
  int stranger = -1;  // UDP: a socket that is not the server
};

// The meaning of flag depends on the transport: Card also runs the UART's write callback, Udp
// sends from the stranger's socket, and the stream ignores it.
void from_server(Cli *cli, Sides &s, const uint8_t *p, size_t n, bool flag) {
  if (s.transport == Transport::Card) {
    cli_queue_sim_data(cli, p, static_cast<int>(n));
    if (flag) uart_callback(cli->uart, EV_WRITE, cli->uart->fd);
    return;
  }
  if (s.transport == Transport::Udp) {
    bool stranger = flag;
    if (cli->fd < 0) return;
    sockaddr_in to = {};
    socklen_t len = sizeof to;
    // The port is asked for each time because the channel may have changed it; the address is then
    // replaced with loopback.
    getsockname(cli->fd, reinterpret_cast<sockaddr *>(&to), &len);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t sent = sendto(stranger ? s.stranger : s.server, p, n, 0,
                          reinterpret_cast<sockaddr *>(&to), sizeof to);
    // Loopback delivers within sendto: the datagram is there to be read.
    if (sent >= 0) cli_callback(cli, EV_READ, cli->fd);
    return;
  }
  // The stream: written whole, read as the daemon reads, a read at a time.
  size_t off = 0;
  // A callback may close the channel's socket, so both loops check cli->fd again. Reading out each
  // piece before the next send makes room in the socket buffer; MSG_PEEK tests for a byte without
  // taking it.
  while (off < n && cli->fd >= 0) {
    ssize_t w = send(s.server, p + off, n - off, MSG_DONTWAIT);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
    uint8_t probe;
    while (cli->fd >= 0 && recv(cli->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
      cli_tcp_callback(cli, EV_READ, cli->fd);
      drain(s.server);
    }
  }
}

}  // namespace

void run_channel_script(const uint8_t *data, size_t size, Transport transport) {
  daemon_env();
  daemon_reset();
  Input in(data, size);
  uint8_t settings = in.byte();
  // A settings byte of 5 sets the key and tracing and leaves dev_ch_en at 0.
  rc4_key = (settings & 1) ? RC4_FUZZ_KEY : nullptr;
  dev_ch_en = (settings & 2) ? 1 : 0;
  trace_level = (settings & 4) ? 1 : 0;

  cli_table_init();
  Uart *uart = uart_create(SLOT);
  if (uart == nullptr) abort();
  Cli *cli =
      tavtest::test_cli_new(SLOT, {.uart = uart,
                                   .net_type = transport == Transport::Tcp ? NET_TYPE_TCP : 0,
                                   .configured_id = 7,
                                   .daemon_port = true,
                                   .stay_put = false,
                                   .test_pins = false});

  Sides s{transport};
  if (transport != Transport::Tcp) {
    s.server = udp_socket(&cli->server_addr);
    cli->server_addr_len = sizeof cli->server_addr;
    s.stranger = udp_socket(nullptr);
    fcntl(cli->fd, F_SETFL, O_NONBLOCK);
    app_watch(cli->fd, EV_READ, cli, cli_callback);
  } else {
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) abort();
    cli->fd = sp[0];
    s.server = sp[1];
    app_watch(cli->fd, EV_READ, cli, cli_tcp_callback);
  }

  while (!in.empty()) {
    uint8_t e = in.byte();
    size_t n;
    // The low two bits pick the event, and higher bits can serve as its argument: 4 is server data
    // with the flag set, 13 is time with 13 / 4 * 8 = 24.
    switch (e % 4) {
      case 0: {
        const uint8_t *p = in.take(in.u16() & 2047, &n);
        from_server(cli, s, p, n, (e & 4) != 0);
        break;
      }
      case 1:
        fake_time_passes(e / 4 * 8, 1);
        break;
      case 2: {
        const uint8_t *p = in.take(in.byte(), &n);
        uart_input(uart, p, static_cast<int>(n));
        break;
      }
      case 3:
        handle_simrst(cli);
        break;
    }
    // What the channel sent is thrown away after each event, so that it does not fill the socket.
    drain(s.server);
  }

  // The port change or a lost link may have replaced or closed the socket
  // meanwhile.
  if (cli->connect_fd > 0) close(cli->connect_fd);
  // The channel goes before the UART it points to, and free(uart) comes after its timers and
  // descriptor, which are reached through it.
  tavtest::test_cli_free(cli);
  timer_free(uart->pps_timer);
  timer_free(uart->write_data_timer);
  timer_free(uart->write_timer);
  close(uart->fd);
  free(uart);
  if (s.server >= 0) close(s.server);
  if (s.stranger >= 0) close(s.stranger);
  daemon_reset();
}

}  // namespace fuzz
