// What the server sends to a channel: the UDP and TCP receive handlers, the
// TCP stream splitter, and the dispatch of each message by its type.
//
// Over TCP the server writes its messages back to back with no length
// field. The splitter finds where each one starts (the magic and a known
// type byte 8 bytes further on), cuts messages of fixed size at their size,
// and keeps the start of a message that a read cut off so that the next read
// completes it. With an RC4 key every message was enciphered on its own from
// a fresh key schedule, so every message starts with the same keystream: the
// splitter compares against the enciphered magic and deciphers each message
// by itself. What a read leaves held waits a while for the next read: if
// none comes, bytes that could begin a header but follow card data of
// unknown end were the card's last bytes, and a complete short message is
// handled as it is.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "gpio/gpio.h"
#include "link/cli.h"
#include "link/protocol.h"
#include "runtime/app.h"
#include "runtime/log.h"
#include "runtime/timer.h"
#include "runtime/utils.h"

namespace {

constexpr int DUP_WINDOW_MS = 2000;
constexpr int UDP_READ = 512;
constexpr int UDP_TRIES = 6;  // the first recvfrom and 5 more on EAGAIN
// Bytes the splitter sees at once: what a read left over, then the read.
constexpr int WORK = CLI_RX_CARRY + CLI_TCP_READ;
// A message is deciphered with the keystream's first bytes; a card-data
// message that runs on across reads is followed this far and no further.
constexpr int KEYSTREAM = 2048;
constexpr int HEADER_PROBE = 9;  // magic and type byte
constexpr int MIN_CUT = 12;      // no message is cut shorter than this

void (*reboot_hook)() = nullptr;

// Every channel's remembered downlink sequence numbers, hashed by channel
// and number, so the duplicate check costs the same at any rate.
constexpr int DUP_BUCKET_BITS = 14;
Msg *dup_index[1u << DUP_BUCKET_BITS];

Msg **dup_bucket(const Cli *cli, uint32_t seq) {
  uint32_t h = (seq ^ (static_cast<uint32_t>(cli->index) * 0x9E3779B1u)) * 0x9E3779B1u;
  return &dup_index[h >> (32 - DUP_BUCKET_BITS)];
}

struct RxKeystream {
  char *key;  // the key the bytes were made from
  uint8_t bytes[KEYSTREAM];
};
RxKeystream rx_keystream_cache;

// The first keystream bytes of rc4_key, made once per key; nullptr without
// encipherment.
const uint8_t *rx_keystream() {
  if (rc4_key == nullptr) return nullptr;
  RxKeystream &ks = rx_keystream_cache;
  if (ks.key == nullptr || strcmp(ks.key, rc4_key) != 0) {
    memset(ks.bytes, 0, sizeof ks.bytes);
    rc4_crypt(ks.bytes, sizeof ks.bytes, rc4_key);
    free(ks.key);
    ks.key = strdup(rc4_key);  // on failure the bytes are made again next time
  }
  return ks.bytes;
}

inline uint8_t ks_at(const uint8_t *ks, int i) { return ks != nullptr ? ks[i] : 0; }

// The size fixed by a message's type; 0 for card data, whose end is where
// the next message starts.
int fixed_size(uint8_t type) { return static_cast<int>(msg_fixed_size(type)); }

enum class Start { None, Full, Partial };

// Whether a message starts at p of the len bytes at b: Full with magic and a
// known type; Partial when the bytes run out before the type byte and those
// there are fit a start.
Start start_at(const uint8_t *b, int len, int p, const uint8_t *ks) {
  int have = len - p;
  int n = have < 4 ? have : 4;
  for (int k = 0; k < n; ++k) {
    if ((b[p + k] ^ ks_at(ks, k)) != frame_magic_byte(k)) return Start::None;
  }
  if (have < HEADER_PROBE) return Start::Partial;
  return msg_stream_start(b[p + 8] ^ ks_at(ks, 8)) ? Start::Full : Start::None;
}

// Whether the bytes at p (as many of the four as there are) are the magic's.
bool magic_at(const uint8_t *b, int len, int p, const uint8_t *ks) {
  int have = len - p;
  int n = have < 4 ? have : 4;
  for (int k = 0; k < n; ++k) {
    if ((b[p + k] ^ ks_at(ks, k)) != frame_magic_byte(k)) return false;
  }
  return n > 0;
}

// The first p >= from where a message starts (fully or partially), or len.
int find_start(const uint8_t *b, int len, int from, const uint8_t *ks, Start *kind) {
  for (int p = from; p < len; ++p) {
    Start s = start_at(b, len, p, ks);
    if (s != Start::None) {
      *kind = s;
      return p;
    }
  }
  *kind = Start::None;
  return len;
}

// The plain type byte of the message at p, 0 beyond the data.
uint8_t plain_type(const uint8_t *b, int len, int p, const uint8_t *ks) {
  return p + 8 < len ? static_cast<uint8_t>(b[p + 8] ^ ks_at(ks, 8)) : 0;
}

// The cut is the receive handler's line; back-to-back messages come at the
// server's rate, so a few a minute are written and the rest summed up.
void log_cut(Cli *cli, int m, int type, int len, int next_type) {
  if (!log_limit_pass(&cli->cut_log, "cli_tcp_callback", __FILE_NAME__, __LINE__)) return;
  log_msg(0, "cli_tcp_callback", __FILE_NAME__, __LINE__,
          "more tcp packets! now len:%d, msg_type=%d; all len=%d, next msg_type=%d", m, type, len,
          next_type);
}

// Acts on one message; true when it was card data that went to the ring.
bool dispatch_one(Cli *cli, const uint8_t *msg, int len) {
  if (len < 4 || !frame_magic_ok(msg, static_cast<size_t>(len))) return false;
  FrameHeader h = frame_header_decode(msg, static_cast<size_t>(len));
  bool delivered = false;
  switch (frame_type(msg, static_cast<size_t>(len))) {
    case MSG_SIM_DATA: {
      int n =
          len > static_cast<int>(FRAME_HEADER_SIZE) ? len - static_cast<int>(FRAME_HEADER_SIZE) : 0;
      const uint8_t *body =
          msg + (len < static_cast<int>(FRAME_HEADER_SIZE) ? len : FRAME_HEADER_SIZE);
      cli_trace_simdata(cli, body, n, h.seq, "net recv");
      Msg *m = msg_create(cli, h.seq);
      if (m != nullptr && msg_check_dup(cli, m) == 0) {
        cli_queue_sim_data(cli, body, n);
        delivered = true;
      }
      timer_start(cli->port_timer, -1);
      break;
    }
    case MSG_KEEPALIVE:
      timer_start(cli->port_timer, -1);
      break;
    case MSG_SIM_RESET:
      handle_simrst(cli);
      timer_start(cli->port_timer, -1);
      break;
    case MSG_REBOOT:
      if (reboot_hook != nullptr) reboot_hook();
      timer_start(cli->port_timer, -1);
      break;
    case MSG_POWER_CTRL:
      if (dev_ch_en == 0) break;
      if (h.value != 0) {
        cli_reset_cancel(cli);
        sim_power_set(cli, 1, 0);
        sim_reset_set(cli, 0);
        cli->held_off = 1;
      } else if (cli->remote_off != 0) {
        sim_power_set(cli, 0, 1);
        cli->held_off = 0;
      }
      cli->remote_off = static_cast<uint8_t>(h.value);
      break;
    case MSG_NET_CHECK: {
      // The echo carries bytes 32..39; those not received read as zero.
      if (len >= static_cast<int>(NET_CHECK_SIZE)) {
        network_checking(cli, h.seq, msg);
      } else {
        uint8_t check[NET_CHECK_SIZE] = {};
        memcpy(check, msg, static_cast<size_t>(len));
        network_checking(cli, h.seq, check);
      }
      break;
    }
    case MSG_STATE_QUERY:
      sim_state_report(cli, MSG_STATE_REPLY);
      break;
    default:
      break;
  }
  return delivered;
}

// Deciphers the m bytes at src (a whole message) into the zeroed out and acts
// on them.
bool dispatch_copy(Cli *cli, const uint8_t *src, int m, const uint8_t *ks, uint8_t *out) {
  memset(out, 0, WORK);
  memcpy(out, src, static_cast<size_t>(m));
  if (ks != nullptr) {
    for (int i = 0; i < m; ++i) out[i] ^= ks[i];
  }
  return dispatch_one(cli, out, m);
}

// The next n bytes of a card-data message whose first rx_open bytes came
// with an earlier read.
void deliver_rest(Cli *cli, const uint8_t *src, int n, const uint8_t *ks, uint8_t *out) {
  int off = cli->rx_open;
  if (off + n > KEYSTREAM) {
    // Beyond any message a server sends: the rest is dropped.
    n = off < KEYSTREAM ? KEYSTREAM - off : 0;
  }
  memcpy(out, src, static_cast<size_t>(n));
  if (ks != nullptr) {
    for (int i = 0; i < n; ++i) out[i] ^= ks[off + i];
  }
  if (cli->rx_open_copy == 0 && n > 0) cli_queue_sim_data(cli, out, n);
  timer_start(cli->port_timer, -1);
  cli->rx_open = off + n < KEYSTREAM ? off + n : 0;
}

// Keeps the n bytes at src for the next read.
void carry(Cli *cli, const uint8_t *src, int n) {
  if (n > CLI_RX_CARRY) n = 0;  // cannot happen: the longest start kept is 39 bytes
  memmove(cli->rx_carry, src, static_cast<size_t>(n));
  cli->rx_carry_len = n;
}

// Cuts the len bytes at w (the carried bytes, then one read) into messages.
void tcp_split(Cli *cli, const uint8_t *w, int len) {
  const uint8_t *ks = rx_keystream();
  uint8_t out[WORK];
  int pos = 0;
  Start kind;

  // The read may go on with the body of card data the last read ended in,
  // unless it begins with the magic: then a message begins, one of an unknown
  // type included (which is dropped below).
  if (cli->rx_open > 0 && !magic_at(w, len, 0, ks)) {
    int end = find_start(w, len, 1, ks, &kind);
    deliver_rest(cli, w, end, ks, out);
    if (kind == Start::Full) log_cut(cli, end, MSG_SIM_DATA, len, plain_type(w, len, end, ks));
    if (kind == Start::Partial) {
      carry(cli, w + end, len - end);  // rx_open stays: it may be more body
      return;
    }
    pos = end;
  }

  while (pos < len) {
    int rem = len - pos;
    Start s = start_at(w, len, pos, ks);
    if (s == Start::Partial) {
      // Too short to tell; if it follows open card data it may still be body.
      carry(cli, w + pos, rem);
      return;
    }
    cli->rx_open = 0;
    if (s == Start::None) {
      // No message starts where one must: skip to the next start.
      pos = find_start(w, len, pos + 1, ks, &kind);
      continue;
    }
    uint8_t type = plain_type(w, len, pos, ks);
    int size = fixed_size(type);
    // A message shorter than its header, or a check of only a header, ends
    // where the next one starts, 12 bytes in at the earliest.
    int span =
        size > static_cast<int>(FRAME_HEADER_SIZE) ? size : static_cast<int>(FRAME_HEADER_SIZE);
    for (int q = pos + MIN_CUT; q < pos + span && q < len; ++q) {
      if (start_at(w, len, q, ks) == Start::Full) {
        size = q - pos;
        break;
      }
    }
    if (size > 0) {
      if (rem < size) {
        carry(cli, w + pos, rem);
        return;
      }
      if (rem > size && start_at(w, len, pos + size, ks) != Start::None) {
        log_cut(cli, size, type, rem, plain_type(w, len, pos + size, ks));
      }
      dispatch_copy(cli, w + pos, size, ks, out);
      pos += size;
      continue;
    }
    if (rem < static_cast<int>(FRAME_HEADER_SIZE)) {
      carry(cli, w + pos, rem);
      return;
    }
    int next = find_start(w, len, pos + static_cast<int>(FRAME_HEADER_SIZE), ks, &kind);
    int m = next - pos;
    if (kind == Start::Full) log_cut(cli, m, type, rem, plain_type(w, len, next, ks));
    bool delivered = dispatch_copy(cli, w + pos, m, ks, out);
    if (kind != Start::Full) {
      // Its end is not known: the next read may carry more of its body.
      cli->rx_open = m;
      cli->rx_open_copy = delivered ? 0 : 1;
      if (kind == Start::Partial) carry(cli, w + next, len - next);
      return;
    }
    pos = next;
  }
}

}  // namespace

void cli_callback(void *context, int events, int fd) {
  Cli *cli = static_cast<Cli *>(context);
  if ((events & EV_READ) == 0) return;
  uint8_t buf[UDP_READ] = {};
  struct sockaddr_in from = {};
  ssize_t n = -1;
  for (int attempt = 0; attempt < UDP_TRIES; ++attempt) {
    socklen_t from_len = sizeof from;
    n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &from_len);
    if (n >= 0 || errno != EAGAIN) break;
  }
  if (n < 0) {
    LOG_SYSERR();
    return;
  }
  if (from.sin_family != AF_INET || from.sin_addr.s_addr != cli->server_addr.sin_addr.s_addr ||
      from.sin_port != cli->server_addr.sin_port) {
    return;
  }
  const uint8_t *ks = rx_keystream();
  if (ks != nullptr) {
    for (ssize_t i = 0; i < n; ++i) buf[i] ^= ks[i];
  }
  cli_dispatch(cli, buf, static_cast<int>(n));
}

void cli_tcp_callback(void *context, int events, int fd) {
  Cli *cli = static_cast<Cli *>(context);
  if ((events & EV_READ) == 0) return;
  uint8_t w[WORK];
  int kept = cli->rx_carry_len;
  memcpy(w, cli->rx_carry, static_cast<size_t>(kept));
  ssize_t n = recv(fd, w + kept, CLI_TCP_READ, MSG_DONTWAIT);
  if (n <= 0) {
    LOG_SYSERR();
    cli_rx_drop(cli);
    cli_link_lost(cli);
    return;
  }
  cli->rx_carry_len = 0;
  tcp_split(cli, w, kept + static_cast<int>(n));
  // What is held may be the card's last bytes or a whole short message,
  // which the server follows with nothing until the card answers: it must
  // not wait for the next read longer than the flush period.
  if (cli->fd != fd) {
    cli_rx_drop(cli);  // an answer lost the link: what was left of it is gone
  } else if (cli->rx_carry_len > 0) {
    timer_start(cli->rx_flush_timer, 1);
  } else {
    timer_stop(cli->rx_flush_timer);
  }
}

void cli_rx_flush(Cli *cli) {
  timer_stop(cli->rx_flush_timer);
  int n = cli->rx_carry_len;
  if (n <= 0) return;
  const uint8_t *ks = rx_keystream();
  uint8_t out[WORK];
  if (cli->rx_open > 0) {
    deliver_rest(cli, cli->rx_carry, n, ks, out);
  } else if (n >= MIN_CUT) {
    // A message start that no read completed: the message is what came.
    // Shorter starts stay held; alone they carry nothing to act on.
    dispatch_copy(cli, cli->rx_carry, n, ks, out);
  } else {
    return;
  }
  cli->rx_carry_len = 0;
}

void cli_rx_drop(Cli *cli) {
  timer_stop(cli->rx_flush_timer);
  cli->rx_carry_len = 0;
  cli->rx_open = 0;
  cli->rx_open_copy = 0;
}

void cli_rx_mute(Cli *cli) {
  // The held bytes stay: they may be the start of the next message. Taken
  // as body they are dropped with the rest of the open message.
  timer_stop(cli->rx_flush_timer);
  if (cli->rx_open > 0) cli->rx_open_copy = 1;
}

void cli_dispatch(Cli *cli, const uint8_t *msg, int len) { dispatch_one(cli, msg, len); }

void cli_reboot_hook_set(void (*reboot)()) { reboot_hook = reboot; }

Msg *msg_create(Cli *cli, uint32_t seq) {
  Msg *msg = msg_new();
  if (msg == nullptr) {
    LOG_SYSERR();
    return nullptr;
  }
  msg->seq = seq;
  msg->cli = cli;
  msg->timer = &msg->own_timer;
  timer_init(
      msg->timer, DUP_WINDOW_MS, msg, [](void *m) { msg_free(static_cast<Msg *>(m)); },
      "msg_destory");
  if (timer_start(msg->timer, -1) < 0) {
    LOG_SYSERR();
    msg->cli = nullptr;  // in no list yet
    msg_free(msg);
    return nullptr;
  }
  return msg;
}

int msg_check_dup(Cli *cli, Msg *msg) {
  Msg **bucket = dup_bucket(cli, msg->seq);
  for (const Msg *seen = *bucket; seen != nullptr; seen = seen->dup_next) {
    if (seen->cli == cli && seen->seq == msg->seq) {
      msg_free(msg);
      return -1;
    }
  }
  // msg_list is in arrival order: its head is the oldest number.
  if (cli->msg_list->count >= CLI_DUP_MAX) {
    msg_free(static_cast<Msg *>(list_data(list_head(cli->msg_list))));
  }
  if (list_append(cli->msg_list, msg) < 0) return 0;  // delivered, not remembered
  msg->dup_next = *bucket;
  *bucket = msg;
  msg->indexed = 1;
  return 0;
}

void msg_unindex(Msg *msg) {
  if (msg->indexed == 0 || msg->cli == nullptr) return;
  for (Msg **p = dup_bucket(msg->cli, msg->seq); *p != nullptr; p = &(*p)->dup_next) {
    if (*p == msg) {
      *p = msg->dup_next;
      break;
    }
  }
  msg->indexed = 0;
  msg->dup_next = nullptr;
}

void cli_queue_sim_data(Cli *cli, const uint8_t *bytes, int n) {
  for (int i = 0; i < n; ++i) ring_put(&cli->sim_ring, bytes[i]);
  if (cli->uart != nullptr) timer_start(cli->uart->write_timer, -1);
}
