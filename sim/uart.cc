#include "sim/uart.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/app.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/timer.h"

namespace {

constexpr uint8_t CLA_GSM = 0xA0;
constexpr uint8_t INS_SELECT = 0xA4;
constexpr uint8_t PROC_NULL = 0x60;
constexpr uint8_t ATR_TS_DIRECT = 0x3B;
constexpr int CHUNK_MAX = 5;
constexpr int READ_MAX = 1024;
const uint8_t PPS_DEFAULT[3] = {0xFF, 0x00, 0xFF};

// SW1 of a status word: 6x other than the NULL byte 60, or 9x.
bool is_sw1(uint8_t b) { return ((b & 0xF0) == 0x60 && b != PROC_NULL) || (b & 0xF0) == 0x90; }

// Ends a held command without writing its data.
void drop_held(Uart *uart, Cli *cli) {
  timer_stop(uart->write_data_timer);
  uart->wait_ack = 0;
  for (int i = 0; i < uart->held_len && ring_count(&cli->sim_ring) > 0; i++)
    ring_get(&cli->sim_ring);
}

void pps_timer_fired(void *uart) { pps_no_response(static_cast<Uart *>(uart)); }
void write_data_timer_fired(void *uart) { write_data(static_cast<Uart *>(uart)); }
void write_timer_fired(void *uart) { handle_uart_write(static_cast<Uart *>(uart)); }

// Device writes are fire-and-forget: a lost chunk is the card's problem to
// time out on, and pacing goes on regardless.
void device_write(int fd, const uint8_t *data, int len) {
  ssize_t written = write(fd, data, static_cast<size_t>(len));
  (void)written;
}

// The board's driver passes bytes through as they are. A node that is a
// terminal instead (a pseudo-terminal standing in for the driver) would echo
// them and rewrite CR and LF, and would hold a read back until a line ends:
// it is put in raw mode. A real device node is no terminal and is left alone.
void make_raw_if_terminal(int fd) {
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) return;
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
}

// A node that hung up (the board went away, the device was unplugged) is
// opened again each time the loop reports the fault, once a second: a node
// that has come back (hot-plug) takes the old descriptor's place. Quiet:
// the loop has logged the fault already.
bool hung_up(int fd) {
  struct pollfd probe = {fd, POLLIN, 0};
  return poll(&probe, 1, 0) < 0 || (probe.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

void uart_reopen(Uart *uart) {
  if (!hung_up(uart->fd)) return;
  char path[256];
  if (platform_dev_tav(uart->index, path, sizeof path) < 0) return;
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;
  if (hung_up(fd)) {
    close(fd);
    return;
  }
  make_raw_if_terminal(fd);
  app_unwatch(uart->fd, uart, uart_callback);
  close(uart->fd);
  uart->fd = fd;
  LOG_MSG("open %s", path);
  app_watch(uart->fd, EV_READ, uart, uart_callback);
}

}  // namespace

Uart *uart_create(int index) {
  Uart *uart = static_cast<Uart *>(calloc(1, sizeof(Uart)));
  if (uart == nullptr) {
    LOG_SYSERR();
    return nullptr;
  }
  uart->index = index;
  char path[256];
  if (platform_dev_tav(index, path, sizeof path) < 0) {
    errno = ENAMETOOLONG;
    perror("open /dev/tavx");
    free(uart);
    return nullptr;
  }
  LOG_MSG("open %s", path);
  uart->fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (uart->fd < 0) {
    perror("open /dev/tavx");
    free(uart);
    return nullptr;
  }
  make_raw_if_terminal(uart->fd);
  uart->pps_timer = timer_new(500, uart, pps_timer_fired, "pps_no_response");
  uart->write_data_timer = timer_new(500, uart, write_data_timer_fired, "write_data");
  uart->write_timer = timer_new(50, uart, write_timer_fired, "handle_uart_write");
  if (uart->pps_timer == nullptr || uart->write_data_timer == nullptr ||
      uart->write_timer == nullptr) {
    // A device without its timers could never be paced: treat it as one
    // that cannot be opened.
    LOG_SYSERR();
    timer_free(uart->pps_timer);
    timer_free(uart->write_data_timer);
    timer_free(uart->write_timer);
    close(uart->fd);
    free(uart);
    return nullptr;
  }
  app_watch(uart->fd, EV_READ, uart, uart_callback);
  return uart;
}

void uart_callback(void *context, int events, int /*fd*/) {
  Uart *uart = static_cast<Uart *>(context);
  if (events & EV_READ) {
    uint8_t buf[READ_MAX];
    ssize_t n = read(uart->fd, buf, sizeof buf);
    if (n > 0) {
      uart_input(uart, buf, static_cast<int>(n));
    } else if (!(events & EV_ERROR)) {
      // A spurious wake-up (EAGAIN, EINTR) or an empty read is routine for a
      // character device; only a real failure is worth a line. A hung-up
      // node's failing read is the fault the loop reports.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) LOG_SYSERR();
      return;
    }
  }
  if (events & EV_WRITE) handle_uart_write(uart);
  if (events & EV_ERROR) uart_reopen(uart);
}
void uart_input(Uart *uart, const uint8_t *data, int len) {
  Cli *cli = uart->cli;
  // A device without a channel is still drained, so that its driver never
  // backs up, but there is nobody to forward to.
  if (cli == nullptr || len <= 0) return;
  uart_dump(cli->id, data, len, "uart read");
  if (len == 1 && data[0] == PROC_NULL) return;

  int start = 0;
  // The NULL in front of the card's acknowledgement of the last header.
  if (len >= 2 && data[0] == PROC_NULL && data[1] == uart->last_ins) start = 1;

  if (uart->wait_ack) {
    if (len - start == 1 && data[start] == uart->last_ins) {
      // The card acknowledges the held header with its INS: the data goes.
      // The acknowledgement of SELECT is kept from the server, any other is
      // forwarded like the card's other bytes.
      write_data(uart);
      if (data[start] == INS_SELECT) return;
    } else {
      int first = start;
      while (first < len && data[first] == PROC_NULL) first++;
      // A status word in place of the acknowledgement: the card refused the
      // command, and its data, written now, would be read as a new header.
      if (first < len && is_sw1(data[first])) drop_held(uart, cli);
    }
  }
  for (int i = start; i < len; i++) sim_queue_byte(cli, data[i]);
  timer_stop(uart->pps_timer);

  if (data[0] == ATR_TS_DIRECT) {
    // An answer-to-reset: what the terminal side sends next, up to its first
    // command, may be a PPS request. A request cut off by the reset before
    // it went out whole is not carried into the new window.
    if (!cli->pps_window) cli->pps_state = PpsState::None;
    cli->pps_window = 1;
    sim_detected(cli);
  }
}

int SimQueueInput(Cli *cli, const uint8_t *data, int len) {
  if (len < 0) return -1;
  if (cli->net_len + len > NET_BATCH_MAX) {
    LOG_MSG("cli%d ooh my god!", cli->id);
    return -1;
  }
  memcpy(cli->net_buf + cli->net_len, data, static_cast<size_t>(len));
  cli->net_len += len;
  return len;
}

void sim_queue_byte(Cli *cli, uint8_t byte) {
  if (SimQueueInput(cli, &byte, 1) > 0) timer_start(cli->net_write_timer, -1);
}

void handle_uart_write(Uart *uart) {
  timer_stop(uart->write_timer);
  if (uart->wait_ack) {
    timer_start(uart->write_timer, -1);
    return;
  }
  Cli *cli = uart->cli;
  if (cli == nullptr) return;
  int n = ring_count(&cli->sim_ring);
  if (n == 0) return;

  uint8_t b0 = static_cast<uint8_t>(ring_get(&cli->sim_ring));
  int len = n < CHUNK_MAX ? n : CHUNK_MAX;
  if (b0 == CLA_GSM && n > CHUNK_MAX) {
    uart->wait_ack = 1;
    timer_start(uart->write_data_timer, -1);
  }
  uint8_t chunk[CHUNK_MAX];
  chunk[0] = pps_filter(cli, b0);
  for (int i = 1; i < len; i++) {
    chunk[i] = pps_filter(cli, static_cast<uint8_t>(ring_get(&cli->sim_ring)));
  }

  uart->last_ins = 0xFF;
  uart_dump(cli->id, chunk, len, "handle uart write");
  device_write(uart->fd, chunk, len);
  if (chunk[0] == CLA_GSM && len >= 2) uart->last_ins = chunk[1];
  if (uart->wait_ack) uart->held_len = chunk[4] != 0 ? chunk[4] : 256;
  if (len == 3 && memcmp(chunk, PPS_DEFAULT, 3) == 0) {
    uart->pps_retries = 3;
    timer_start(uart->pps_timer, -1);
  }
  timer_start(uart->write_timer, -1);
}

void write_data(Uart *uart) {
  timer_stop(uart->write_data_timer);
  uart->wait_ack = 0;
  Cli *cli = uart->cli;
  if (cli == nullptr) return;
  int n = ring_count(&cli->sim_ring);
  if (n == 0) return;
  int len = n < CHUNK_MAX ? n : CHUNK_MAX;
  uint8_t chunk[CHUNK_MAX];
  for (int i = 0; i < len; i++) chunk[i] = static_cast<uint8_t>(ring_get(&cli->sim_ring));
  uart_dump(cli->id, chunk, len, "write data");
  device_write(uart->fd, chunk, len);
}

void pps_no_response(Uart *uart) {
  timer_stop(uart->pps_timer);
  if (uart->pps_retries != 0) device_write(uart->fd, PPS_DEFAULT, sizeof PPS_DEFAULT);
  uart->pps_retries--;
  if (uart->pps_retries > 0) timer_start(uart->pps_timer, -1);
}

uint8_t pps_filter(Cli *cli, uint8_t byte) {
  if (!cli->pps_window) {
    // Command traffic: nothing to rewrite, and no half-seen request is
    // carried into the next answer-to-reset.
    cli->pps_state = PpsState::None;
    return byte;
  }
  if (byte == CLA_GSM && (cli->pps_state == PpsState::None || cli->pps_state == PpsState::Ff)) {
    // A class byte where a request would begin, or end after its first
    // byte, is the first command: it ends the time in which PPS requests
    // can come, wherever it lies in a chunk, and goes out unchanged. An A0
    // further into a request is that request's own byte.
    cli->pps_window = 0;
    cli->pps_state = PpsState::None;
    return byte;
  }
  switch (cli->pps_state) {
    case PpsState::None:
      if (byte == 0xFF) cli->pps_state = PpsState::Ff;
      return byte;
    case PpsState::Ff:
      cli->pps_state = byte == 0x10 ? PpsState::Ff10 : PpsState::None;
      return byte;
    case PpsState::Ff10:
      cli->pps_state = PpsState::Pps1;
      return 0x11;  // PPS1: Fi = 1, Di = 1, the default rate
    case PpsState::Pps1:
      cli->pps_state = PpsState::None;
      return 0xFE;  // PCK of FF 10 11
  }
  cli->pps_state = PpsState::None;
  return byte;
}

void uart_dump(int id, const uint8_t *data, int len, const char *label) {
  if (trace_level == 0) return;
  printf("cli%d %s: ", id, label);
  for (int i = 0; i < len; i++) printf("%02x ", static_cast<unsigned>(data[i]));
  puts("\n\n");
}
