#include "tools/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "tools/server/t0.h"

namespace tav {

namespace {

// A repeat follows its original by 20 ms; header-only reports reuse the
// channel id as seq, so their window stays short enough not to swallow the
// next genuine report. Card data numbers are unique for far longer.
constexpr int64_t REPEAT_WINDOW_DATA_MS = 2000;
constexpr int64_t REPEAT_WINDOW_REPORT_MS = 150;
// Our own downlink repeats follow their original as the daemon's do.
constexpr int64_t REPEAT_AFTER_MS = 20;
// The daemon deciphers each TCP read as one stream and does not join or
// re-split enciphered messages: leave it time to read one before the next.
constexpr int64_t TCP_GAP_MS = 20;
// A TCP message whose end is not followed by another header is taken as
// complete once the stream has been quiet this long after its header: the
// daemon sends each message with one send, so its pieces follow at once.
constexpr int64_t TCP_QUIET_MS = 5;
// A daemon's stream holds no garbage: a peer that has sent this much is not
// speaking the protocol (or holds another RC4 key), and its connection is closed.
constexpr size_t TCP_GARBAGE_MAX = 64 * 1024;
// A connection still nameless this long after it came is asked who it is:
// a channel with a card keeps alive at once after connecting.
constexpr int64_t TCP_PROBE_MS = 1000;
// Channels never validated: forgotten after this long without a message,
// and no more than this many at once (beyond, a new id is refused).
constexpr int64_t UNVALIDATED_FORGET_MS = 60000;
constexpr size_t MAX_UNVALIDATED = 512;
// Lines about one source (an address and port) in a minute before they are
// only counted, and the sources followed at once.
constexpr unsigned SOURCE_LINES_PER_MINUTE = 5;
constexpr size_t MAX_SOURCE_LOGS = 4096;
// How long the TCP listener rests when no descriptor is left for a connection.
constexpr int64_t LISTENER_REST_MS = 100;
// The daemon batches card bytes for 100 ms: an answer-to-reset this soon
// after a power-off report was read before it.
constexpr int64_t STALE_ATR_MS = 200;
// A daemon's start resets every slot this long (power, release, the card's
// answer, the batch) before the first answer-to-reset reaches the server.
constexpr int64_t RESTART_RESET_AGE_MS = 300;
// A start resets its slots one right after the other: their answers come
// within this of each other.
constexpr int64_t SAME_START_MS = 500;

int default_port(int configured, uint16_t base, const std::string &rc4) {
  if (configured >= 0) return configured;
  return base + (rc4.empty() ? 0 : RC4_PORT_SHIFT);
}

// Sets the flag for its scope.
struct Mute {
  bool &flag, was;
  Mute(bool &f, bool on) : flag(f), was(f) { flag = on; }
  ~Mute() { flag = was; }
};

bool same_addr(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// A connection that stopped carrying acknowledgements: the kernel gives up
// on unacknowledged data (or on unanswered keepalive probes of an idle
// connection) after this long and the connection is closed, so the daemon
// reconnects. Longer than an outage a channel should ride out.
constexpr int TCP_USER_TIMEOUT_MS = 45000;
constexpr int PROBE_IDLE_S = 15, PROBE_INTERVAL_S = 5, PROBE_COUNT = 6;
// Retransmissions back off no further than this, so a connection carries
// data again within about this long of its path's return; kernels without
// the option back off to two minutes.
constexpr int TCP_RTO_CAP_MS = 1000;
#ifndef TCP_RTO_MAX_MS
#define TCP_RTO_MAX_MS 44
#endif
// Data unacknowledged for this long: the path is down. Nothing more is
// queued behind it (what waits is dropped and sends fail) until the
// backlog is acknowledged, so that the path's return does not deliver a
// burst of stale commands to a card some later job is using.
constexpr uint32_t TCP_STALL_MS = 3000;

void tcp_dead_link_options(int fd) {
  int one = 1, timeout = TCP_USER_TIMEOUT_MS, idle = PROBE_IDLE_S, intvl = PROBE_INTERVAL_S,
      cnt = PROBE_COUNT, rto = TCP_RTO_CAP_MS;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  setsockopt(fd, IPPROTO_TCP, TCP_RTO_MAX_MS, &rto, sizeof rto);  // ENOPROTOOPT before 6.15
}

// Whether data waits for its acknowledgement; *since_ack_ms: the time since
// the last acknowledgement came.
bool tcp_unacked(int fd, uint32_t *since_ack_ms) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) < 0) return false;
  *since_ack_ms = info.tcpi_last_ack_recv;
  return info.tcpi_unacked > 0;
}

}  // namespace

void server_log(const char *fmt, ...) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char line[600];
  int n = snprintf(line, sizeof line, "%02d:%02d:%02d.%03ld tav_server: ", tm.tm_hour, tm.tm_min,
                   tm.tm_sec, static_cast<long>(tv.tv_usec / 1000));
  va_list ap;
  va_start(ap, fmt);
  int m = vsnprintf(line + n, sizeof line - n - 1, fmt, ap);
  va_end(ap);
  size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : std::min<size_t>(m, sizeof line - n - 2));
  line[len++] = '\n';
  ssize_t w = write(2, line, len);
  (void)w;
}

Server::Server(Loop &loop, ServerConfig config) : loop_(loop), config_(std::move(config)) {}

Server::~Server() {
  for (const Repeat &r : repeats_) loop_.cancel(r.timer);
  if (silence_timer_) loop_.cancel(silence_timer_);
  if (listener_rest_) loop_.cancel(listener_rest_);
  for (auto &[fd, c] : conns_) {
    loop_.unwatch(fd);
    if (c->quiet_timer) loop_.cancel(c->quiet_timer);
    if (c->out_timer) loop_.cancel(c->out_timer);
    if (c->probe_timer) loop_.cancel(c->probe_timer);
  }
  if (udp_fd_) loop_.unwatch(udp_fd_.get());
  if (listen_fd_) loop_.unwatch(listen_fd_.get());
}

void Server::add_listener(ServerListener *l) { listeners_.push_back(l); }

void Server::remove_listener(ServerListener *l) {
  for (auto &x : listeners_)
    if (x == l) x = nullptr;  // dropped from the list after the current call
}

template <typename F>
void Server::notify(F &&call) {
  // By index: a callback may add listeners; removed ones are nulled.
  for (size_t i = 0; i < listeners_.size(); ++i)
    if (ServerListener *l = listeners_[i]) call(*l);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), nullptr), listeners_.end());
}

void Server::check_silence() {
  silence_timer_ = loop_.after(1000, [this] { check_silence(); });
  int64_t now = mono_ms();
  forget_unvalidated(now);
  for (auto &[id, ch] : channels_)
    if (auto e = slot_due(ch.status, ch.last_seen, now)) {
      if (*e == SlotEvent::Silence && config_.verbose >= 1)
        server_log("channel %u: lost (silent for %lld s)", id,
                   static_cast<long long>((now - ch.last_seen) / 1000));
      Channel &due = ch;  // clang before 16 cannot capture a structured binding
      slot_event(due, *e);
    }
}

void Server::validate(Channel &ch) {
  ch.validated = true;
  --unvalidated_;
}

// A channel heard once and never again, its one message unanswered: a
// stranger's id, forgotten (the listeners are told it was lost).
void Server::forget_unvalidated(int64_t now) {
  if (!unvalidated_) return;
  for (auto it = channels_.begin(); it != channels_.end();) {
    Channel &ch = it->second;
    if (ch.validated || now - ch.last_seen < UNVALIDATED_FORGET_MS || ch.owner) {
      ++it;
      continue;
    }
    if (!ch.lost) notify([&](ServerListener &l) { l.on_lost(ch); });
    if (config_.verbose >= 1 && !muted_) server_log("channel %u: heard once, forgotten", ch.id);
    --unvalidated_;
    it = channels_.erase(it);
  }
}

// A few lines a minute for each source, then one line saying how many
// more there were.
bool Server::source_may_log(const sockaddr_in &from, int64_t now) {
  const uint64_t key = (uint64_t(from.sin_addr.s_addr) << 16) | from.sin_port;
  auto it = source_logs_.find(key);
  if (it == source_logs_.end()) {
    if (source_logs_.size() >= MAX_SOURCE_LOGS) source_logs_.erase(source_logs_.begin());
    it = source_logs_.emplace(key, SourceLog{now, 0, 0}).first;
  }
  SourceLog &l = it->second;
  if (now - l.since >= 60000) {
    if (l.more)
      server_log("%s: %u more like this in the last minute", address_text(from).c_str(), l.more);
    l = SourceLog{now, 0, 0};
  }
  if (l.lines < SOURCE_LINES_PER_MINUTE) {
    ++l.lines;
    return true;
  }
  ++l.more;
  return false;
}

bool Server::slot_event(Channel &ch, SlotEvent e) {
  SlotState was = ch.status.state;
  if (!slot_apply(ch.status, e, mono_ms())) return false;
  SlotState now = ch.status.state;
  // Everything else the server keeps of the slot follows its state.
  std::optional<bool> powered = slot_powered(now);
  ch.power = !powered ? Power::Unknown : *powered ? Power::On : Power::Off;
  if (now != SlotState::Card && now != SlotState::Resetting) {
    ch.atr.clear();
    ch.atr_seen = false;
  }
  if (now != SlotState::Card) ch.card_known = false;
  ch.lost = now == SlotState::Lost;
  if (config_.verbose >= 1 && !muted_)
    server_log("channel %u: %s (was %s)", ch.id, slot_state_name(now), slot_state_name(was));
  notify([&](ServerListener &l) { l.on_state(ch, was); });
  if (now == SlotState::Lost) notify([&](ServerListener &l) { l.on_lost(ch); });
  if (was == SlotState::Lost) notify([&](ServerListener &l) { l.on_channel(ch); });
  return true;
}

// Slots that have no card or are off send nothing: ask every slot number
// of a board that has spoken at the first local port it would use, so
// that silent slots are listed too.
void Server::probe_board(const Channel &seen) {
  if (seen.tcp || !boards_probed_.insert(seen.board()).second) return;
  for (uint32_t slot = 1; slot <= BOARD_SLOTS_MAX; ++slot) {
    uint32_t id = seen.board() * 1000 + slot;
    if (channels_.count(id)) continue;
    struct sockaddr_in to = seen.addr;
    to.sin_port = htons(static_cast<uint16_t>(DAEMON_PORT_BASE + slot));
    Bytes wire =
        build_message(id, MSG_STATE_QUERY, id, 1, nullptr, 0, config_.key, config_.rc4_key);
    ids_probed_.insert(id);
    sendto(udp_fd_.get(), wire.data(), wire.size(), MSG_DONTWAIT,
           reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }
}

// A TCP channel without a card connects and says nothing: its answer to a
// state query names it.
void Server::probe_conn(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  Conn &c = *it->second;
  c.probe_timer = 0;
  if (c.has_id) return;
  c.asked = true;
  c.out.push_back(
      build_message(0, MSG_STATE_QUERY, 0, 1, nullptr, 0, config_.key, config_.rc4_key));
  conn_push(c);
}

// An answer-to-reset nobody asked for (no reset of the server's, no
// power-on report): the board's daemon started again, and its start resets
// every slot. The slots that have a card answer; the others turn out empty.
void Server::board_restarted(const Channel &answered) {
  // Its other slots answer the same start within the no-card window.
  int64_t now = mono_ms();
  auto [at, first] = board_restart_at_.try_emplace(answered.board(), now);
  if (!first && now - at->second < RESTART_RESET_AGE_MS) return;
  at->second = now;
  if (config_.verbose >= 1)
    server_log("board %u: its daemon started again (channel %u answered unasked)", answered.board(),
               answered.id);
  for (auto &[id, ch] : channels_) {
    if (ch.board() != answered.board()) continue;
    // A new daemon holds no slot off at the server's request.
    ch.status.remote_off = false;
    if (id == answered.id) continue;
    // One that answered just now answered this start already; what a slot
    // said since the start's reset began (a power-off, a keepalive) is
    // newer than the reset.
    if (ch.status.state == SlotState::Card && ch.atr_time && now - ch.atr_time < SAME_START_MS)
      continue;
    if (now - ch.status.since_ms < RESTART_RESET_AGE_MS) continue;
    Channel &other = ch;
    slot_event(other, SlotEvent::BoardRestart);
  }
}

bool Server::start(std::string *error) {
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, config_.listen.c_str(), &addr.sin_addr) != 1) {
    *error = "not an IPv4 address: " + config_.listen;
    return false;
  }
  auto fail = [&](const char *what, int port) {
    *error = std::string(what) + " " + config_.listen + ":" + std::to_string(port) + ": " +
             strerror(errno);
    return false;
  };
  if (config_.udp) {
    int port = default_port(config_.udp_port, DEFAULT_UDP_PORT, config_.rc4_key);
    udp_fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (!udp_fd_ || bind(udp_fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
      return fail("cannot bind UDP", port);
    int buf = 1 << 20;
    setsockopt(udp_fd_.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    struct sockaddr_in got {};
    socklen_t len = sizeof got;
    getsockname(udp_fd_.get(), reinterpret_cast<sockaddr *>(&got), &len);
    udp_port_ = ntohs(got.sin_port);
    loop_.watch(udp_fd_.get(), POLLIN, [this](short ev) { on_udp(ev); });
  }
  if (config_.tcp) {
    int port = default_port(config_.tcp_port, DEFAULT_TCP_PORT, config_.rc4_key);
    listen_fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    if (listen_fd_) setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (!listen_fd_ ||
        bind(listen_fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(listen_fd_.get(), 256) < 0)
      return fail("cannot listen on TCP", port);
    struct sockaddr_in got {};
    socklen_t len = sizeof got;
    getsockname(listen_fd_.get(), reinterpret_cast<sockaddr *>(&got), &len);
    tcp_port_ = ntohs(got.sin_port);
    loop_.watch(listen_fd_.get(), POLLIN, [this](short ev) { on_accept(ev); });
    spare_fd_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      max_conns_ = std::max<size_t>(16, rl.rlim_cur / 2);
  }
  if (!config_.gsmtap.empty()) {
    gsmtap_ = std::make_unique<tav_trace::GsmtapSim>();
    if (!gsmtap_->open(config_.gsmtap, error)) return false;
  }
  if (config_.verbose >= 0)
    server_log("listening on %s udp %u tcp %u%s", config_.listen.c_str(), udp_port_, tcp_port_,
               config_.rc4_key.empty() ? "" : " (rc4)");
  started_ms_ = mono_ms();
  check_silence();
  return true;
}

std::string address_text(const sockaddr_in &a) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string channel_address(const Channel &ch) {
  if (ch.tcp && ch.conn < 0) return "-";
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &ch.addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(ch.addr.sin_port));
}

Channel *Server::find(uint32_t id) {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second;
}

void Server::on_udp(short) {
  uint8_t buf[2048];
  for (int i = 0; i < 256; ++i) {
    struct sockaddr_in from {};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(udp_fd_.get(), buf, sizeof buf, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr *>(&from), &flen);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        server_log("udp receive: %s", strerror(errno));
      return;
    }
    if (!config_.rc4_key.empty()) rc4_crypt(buf, static_cast<size_t>(n), config_.rc4_key.c_str());
    handle(buf, static_cast<size_t>(n), false, &from, nullptr);
  }
}

void Server::on_accept(short) {
  for (;;) {
    struct sockaddr_in peer {};
    socklen_t plen = sizeof peer;
    tools::Fd conn(accept4(listen_fd_.get(), reinterpret_cast<sockaddr *>(&peer), &plen,
                           SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EMFILE || errno == ENFILE) accept_starved(errno);
      return;
    }
    // Half the descriptors at most: the API and the store need theirs.
    if (conns_.size() >= max_conns_) {
      if (!crowded_)
        server_log("tcp: %zu connections, the most this server takes: new ones are closed",
                   conns_.size());
      crowded_ = true;
      continue;
    }
    starved_ = crowded_ = false;
    int fd = conn.get();
    tcp_dead_link_options(fd);
    auto c = std::make_unique<Conn>();
    c->fd = std::move(conn);
    c->peer = peer;
    c->splitter = StreamSplitter(config_.rc4_key, Direction::Uplink);
    c->probe_timer = loop_.after(TCP_PROBE_MS, [this, fd] { probe_conn(fd); });
    conns_[fd] = std::move(c);
    ++stats_.tcp_connections;
    loop_.watch(fd, POLLIN, [this, fd](short ev) { on_conn(fd, ev); });
    if (config_.verbose >= 2) server_log("tcp connection %d accepted", fd);
  }
}

// No descriptor for a connection that waits: the listener would stay ready
// and wake every turn. One waiting connection is shed through the spare
// descriptor, and the listener rests a moment; one line while it lasts.
void Server::accept_starved(int err) {
  if (spare_fd_) {
    spare_fd_.reset();
    int shed = accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (shed >= 0) close(shed);
    spare_fd_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      max_conns_ = std::max<size_t>(16, rl.rlim_cur / 2);
  }
  if (!starved_)
    server_log("tcp accept: %s: new connections wait %lld ms at a time", strerror(err),
               static_cast<long long>(LISTENER_REST_MS));
  starved_ = true;
  loop_.unwatch(listen_fd_.get());
  listener_rest_ = loop_.after(LISTENER_REST_MS, [this] {
    listener_rest_ = 0;
    loop_.watch(listen_fd_.get(), POLLIN, [this](short ev) { on_accept(ev); });
    spare_fd_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      max_conns_ = std::max<size_t>(16, rl.rlim_cur / 2);
  });
}

void Server::on_conn(int fd, short) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  Conn &c = *it->second;
  uint8_t buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    while (auto m = c.splitter.flush()) handle(m->data(), m->size(), true, nullptr, &c);
    close_conn(fd);
    return;
  }
  c.splitter.feed(buf, static_cast<size_t>(n));
  while (auto m = c.splitter.next()) {
    handle(m->data(), m->size(), true, nullptr, &c);
    if (conns_.find(fd) == conns_.end()) return;
  }
  if (c.splitter.dropped() > TCP_GARBAGE_MAX) {
    server_log("tcp connection %d: %zu bytes without a message, closed", fd, c.splitter.dropped());
    close_conn(fd);
    return;
  }
  if (c.quiet_timer) loop_.cancel(c.quiet_timer);
  c.quiet_timer = 0;
  // Fewer bytes than a header are no message yet: wait for the rest however long.
  if (c.splitter.pending() >= FRAME_HEADER_SIZE)
    c.quiet_timer = loop_.after(TCP_QUIET_MS, [this, fd] { conn_quiet(fd); });
}

void Server::conn_quiet(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  Conn &c = *it->second;
  c.quiet_timer = 0;
  while (auto m = c.splitter.flush()) handle(m->data(), m->size(), true, nullptr, &c);
}

void Server::close_conn(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  Conn &c = *it->second;
  if (c.quiet_timer) loop_.cancel(c.quiet_timer);
  if (c.out_timer) loop_.cancel(c.out_timer);
  if (c.probe_timer) loop_.cancel(c.probe_timer);
  stats_.garbage += c.splitter.dropped();
  if (c.has_id) {
    if (Channel *ch = find(c.id); ch && ch->conn == fd) {
      ch->conn = -1;
      if (config_.verbose >= 1) server_log("channel %u: connection closed", ch->id);
      ch->card_known = false;
      slot_event(*ch, SlotEvent::LinkClosed);
    }
  }
  loop_.unwatch(fd);
  conns_.erase(it);
}

bool Server::is_repeat(Channel &ch, uint8_t type, uint32_t seq, int64_t now) {
  while (!ch.recent.empty() && now - std::get<2>(ch.recent.front()) > REPEAT_WINDOW_DATA_MS)
    ch.recent.pop_front();
  for (const auto &[t, s, when] : ch.recent) {
    if (t != type || s != seq) continue;
    // A state reply carries the channel id as its number, like the one
    // before: after a new query it is that query's answer, not a repeat,
    // also when the query went out in the millisecond of that reply.
    if (type == MSG_STATE_REPLY && ch.last_query >= when) continue;
    int64_t window = type == MSG_SIM_DATA ? REPEAT_WINDOW_DATA_MS : REPEAT_WINDOW_REPORT_MS;
    if (now - when <= window) return true;
  }
  ch.recent.emplace_back(type, seq, now);
  return false;
}

void Server::handle(const uint8_t *msg, size_t len, bool tcp, const sockaddr_in *from, Conn *conn) {
  auto up = parse_uplink(msg, len, config_.key);
  if (!up) {
    ++stats_.garbage;
    if (config_.verbose >= 2) server_log("dropped %zu bytes without a header", len);
    return;
  }
  ++stats_.messages;
  int64_t now = mono_ms();
  uint32_t id = up->header.id;
  const sockaddr_in &source = tcp ? conn->peer : *from;
  // Without the channel's key a message neither makes a channel nor moves
  // one: it is counted, and the channel stays where it is.
  if (!up->digest_ok) {
    ++stats_.bad_digests;
    if (Channel *known = find(id)) ++known->bad_digests;
    if (source_may_log(source, now))
      server_log("channel %u: digest mismatch (%s seq %u) from %s", id,
                 msg_type_name(up->type).c_str(), up->header.seq, address_text(source).c_str());
    return;
  }
  auto found = channels_.find(id);
  const bool fresh = found == channels_.end();
  if (fresh && unvalidated_ >= MAX_UNVALIDATED) {
    if (source_may_log(source, now))
      server_log("channel %u from %s refused: %zu channels not yet validated", id,
                 address_text(source).c_str(), unvalidated_);
    return;
  }
  Channel &ch = fresh ? channels_[id] : found->second;
  // A stranger's ids by the thousand write a few lines a minute, not
  // several for each.
  Mute mute(muted_, !ch.validated && !source_may_log(source, now));
  if (fresh) {
    ch.id = id;
    ch.first_seen = now;
    ch.status.since_ms = now;
    ch.next_seq = std::random_device{}();
    ++unvalidated_;
    // Whether the daemon obeys power requests is its board's setting, known
    // from a power-on report of any slot of the board.
    for (const auto &[oid, other] : channels_)
      if (oid != id && other.board() == ch.board() && other.status.dev_ch_en) {
        ch.status.dev_ch_en = other.status.dev_ch_en;
        break;
      }
  } else if (!ch.validated && (tcp ? ch.conn == conn->fd.get() : same_addr(ch.addr, *from))) {
    validate(ch);
  }
  // The answer to a state query the server sent that way names the channel.
  if (up->type == MSG_STATE_REPLY && !ch.validated &&
      (tcp ? conn->asked : ids_probed_.erase(id) > 0))
    validate(ch);
  ch.last_seen = now;
  ch.tcp = tcp;
  if (tcp) {
    conn->id = id;
    conn->has_id = true;
    // Another connection is another daemon (or the same one started again).
    if (ch.conn != conn->fd.get()) ch.card_known = false;
    ch.conn = conn->fd.get();
    ch.addr = conn->peer;
  } else {
    if (!fresh && !same_addr(ch.addr, *from)) {
      ch.card_known = false;  // a daemon started again sends from a new port
      if (config_.verbose >= 1) server_log("channel %u: now at port %u", id, ntohs(from->sin_port));
    }
    ch.addr = *from;
  }
  if (!tcp && is_repeat(ch, up->type, up->header.seq, now)) {
    ++ch.repeats;
    ++stats_.repeats;
    return;
  }
  if (config_.verbose >= 2)
    server_log("channel %u: %s seq %u %s", id, msg_type_name(up->type).c_str(), up->header.seq,
               to_hex(up->body).c_str());
  if (fresh) {
    if (config_.verbose >= 1 && !muted_)
      server_log("channel %u (board %u slot %u) appeared over %s", id, ch.board(), ch.slot(),
                 tcp ? "tcp" : "udp");
    notify([&](ServerListener &l) { l.on_channel(ch); });
    probe_board(ch);
  } else if (ch.lost && config_.verbose >= 1) {
    server_log("channel %u: back", id);
  }
  switch (up->type) {
    case MSG_KEEPALIVE:
      ++ch.keepalives;
      ch.last_keepalive = now;
      send(ch, MSG_KEEPALIVE, {}, 1, ch.id);
      slot_event(ch, SlotEvent::Keepalive);
      break;
    case MSG_SIM_DATA: {
      ++ch.sim_data;
      const Bytes &b = up->body;
      if (gsmtap_) gsmtap_->from_card(id, b.data(), b.size());
      // A command's repeat that crossed the daemon's start reaches the card
      // right after its answer-to-reset, and its answer comes up with it.
      const int n = ch.status.state == SlotState::Resetting && !b.empty() && b[0] == 0x3B
                        ? atr_length(b.data(), b.size())
                        : -1;
      if (n > 0 && n < static_cast<int>(b.size())) {
        card_bytes(ch, Bytes(b.begin(), b.begin() + n), now);
        card_bytes(ch, Bytes(b.begin() + n, b.end()), now);
      } else {
        card_bytes(ch, b, now);
      }
      break;
    }
    case MSG_SIM_ON:
    case MSG_SIM_OFF:
    case MSG_DEV_ON:
      ++ch.reports;
      if (up->type == MSG_SIM_ON) ch.power = Power::On;
      if (up->type == MSG_SIM_OFF) ch.power = Power::Off;
      if (up->type == MSG_DEV_ON) ch.dev_on = true;
      if (up->type != MSG_DEV_ON) ch.atr_seen = false;
      ch.card_known = false;
      if (config_.verbose >= 1 && !muted_)
        server_log("channel %u: %s", id, msg_type_name(up->type).c_str());
      slot_event(ch, up->type == MSG_SIM_ON    ? SlotEvent::SimOn
                     : up->type == MSG_SIM_OFF ? SlotEvent::SimOff
                                               : SlotEvent::DevOn);
      // The setting is the daemon's, one for every slot of its board.
      if (up->type == MSG_SIM_ON)
        for (auto &[oid, other] : channels_)
          if (other.board() == ch.board()) other.status.dev_ch_en = ch.status.dev_ch_en;
      notify([&](ServerListener &l) { l.on_report(ch, up->type); });
      break;
    case MSG_STATE_REPLY:
      ++ch.reports;
      slot_event(ch, SlotEvent::StateReply);
      notify([&](ServerListener &l) { l.on_report(ch, up->type); });
      break;
    case MSG_NET_CHECK:
      slot_event(ch, SlotEvent::StateReply);
      notify([&](ServerListener &l) { l.on_net_check(ch, *up); });
      break;
    default:
      break;
  }
}

// Bytes from the card: an answer-to-reset, or what a job waits for.
void Server::card_bytes(Channel &ch, const Bytes &b, int64_t now) {
  // The background identity read yields to an answer-to-reset (a daemon
  // that started again resets every card under it), as it does to a reset.
  const bool atr_shaped =
      !b.empty() && b[0] == 0x3B && atr_length(b.data(), b.size()) == static_cast<int>(b.size());
  if (atr_shaped && ch.owner_yields) {
    ch.owner = nullptr;
    ch.owner_yields = false;
    ch.card_wanted = false;
    ch.card_busy = false;
  }
  // Card data nobody waits for: a new answer-to-reset, or an answer to
  // a command given up on. Either way the card is no longer where the
  // last job left it.
  if (!ch.card_busy) ch.card_known = false;
  if (!ch.card_busy && atr_shaped) {
    // Card bytes go up 100 ms after the last one came: an answer read
    // before a power-off follows the power-off report.
    const bool stale = ch.status.state == SlotState::Off && now - ch.status.since_ms < STALE_ATR_MS;
    // From a slot not heard of before it may be what the daemon sent a
    // server before this one: no sign of the daemon's start.
    if (!stale && ch.status.state != SlotState::Resetting && ch.status.state != SlotState::Silent)
      board_restarted(ch);
    if (!stale) slot_event(ch, SlotEvent::Atr);
    ch.atr_seen = true;
    ch.atr_used = false;
    ch.atr = b;
    ch.atr_time = now;
    if (config_.verbose >= 1 && !muted_)
      server_log("channel %u: answer-to-reset %s", ch.id, to_hex(b).c_str());
    notify([&](ServerListener &l) { l.on_atr(ch); });
  } else {
    slot_event(ch, SlotEvent::CardData);
    notify([&](ServerListener &l) { l.on_sim_data(ch, b); });
  }
}

bool Server::send(Channel &ch, uint16_t type, const Bytes &body, uint16_t value, uint32_t seq) {
  if (type == MSG_STATE_QUERY) ch.last_query = mono_ms();
  if (type == MSG_NET_CHECK) {
    ch.check_seq = seq;
    ch.check_sent_us = mono_us();
  }
  if (type == MSG_SIM_RESET) {
    ch.last_reset = mono_ms();
    ++ch.resets;
    slot_event(ch, SlotEvent::ResetSent);
  }
  // The daemon says nothing of a remote switch: what it does with one is
  // known only from its setting, which its board's last power-on report told.
  if (type == MSG_POWER_CTRL && ch.status.dev_ch_en == true) {
    if (value != 0)
      slot_event(ch, SlotEvent::PowerOffDone);
    else if (ch.status.remote_off)
      slot_event(ch, SlotEvent::PowerOnDone);
  }
  if (type == MSG_SIM_RESET || type == MSG_POWER_CTRL) {
    // The daemon's reset forgets the sequence numbers it has seen: a card
    // data repeat landing after it would reach the fresh card as a command.
    drop_data_repeats(ch);
    ch.card_known = false;
    // Whoever resets the card takes it from the background identity read,
    // and its answer-to-reset must be seen as one.
    if (ch.owner_yields) {
      ch.owner = nullptr;
      ch.owner_yields = false;
      ch.card_wanted = false;
      ch.card_busy = false;
    }
  }
  if (type == MSG_REBOOT)  // the whole board, every card on it
    for (auto &[id, other] : channels_)
      if (other.board() == ch.board()) other.card_known = false;
  Bytes wire = build_message(ch.id, type, seq, value, body.data(), body.size(), config_.key,
                             config_.rc4_key);
  if (config_.verbose >= 2)
    server_log("channel %u: send %s seq %u %s", ch.id,
               msg_type_name(static_cast<uint8_t>(type)).c_str(), seq, to_hex(body).c_str());
  bool ok = send_raw(ch, wire);
  // Over UDP every message goes twice, as the daemon sends its own: the
  // daemon drops a repeated card command by its sequence number, ignores a
  // reset inside the window of the one before, and answers a repeated
  // query or check again (the server drops the second answer). A reboot
  // goes once: the board restarts at the first.
  if (ok && !ch.tcp && config_.repeat_downlink && type != MSG_REBOOT) repeat_later(ch, type, wire);
  return ok;
}

bool Server::send_sim_data(Channel &ch, const Bytes &bytes) {
  uint32_t seq = ch.next_seq++;
  bool ok = send(ch, MSG_SIM_DATA, bytes, 1, seq);
  if (ok && gsmtap_) gsmtap_->to_card(ch.id, bytes.data(), bytes.size());
  if (ok) notify([&](ServerListener &l) { l.on_sim_sent(ch, bytes); });
  return ok;
}

void Server::repeat_later(Channel &ch, uint16_t type, const Bytes &wire) {
  uint32_t id = ch.id;
  uint64_t n = next_repeat_++;
  Loop::TimerId t = loop_.after(REPEAT_AFTER_MS, [this, id, n, wire] {
    for (auto it = repeats_.begin(); it != repeats_.end(); ++it)
      if (it->n == n) {
        repeats_.erase(it);
        break;
      }
    if (Channel *c = find(id); c && !c->tcp) send_raw(*c, wire);
  });
  repeats_.push_back({n, t, id, type});
}

void Server::drop_data_repeats(const Channel &ch) {
  for (auto it = repeats_.begin(); it != repeats_.end();) {
    if (it->id == ch.id && it->type == MSG_SIM_DATA) {
      loop_.cancel(it->timer);
      it = repeats_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Server::send_raw(Channel &ch, const Bytes &wire) {
  if (!ch.tcp) {
    if (!udp_fd_) return false;
    ssize_t n = sendto(udp_fd_.get(), wire.data(), wire.size(), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr *>(&ch.addr), sizeof ch.addr);
    if (n < 0) {
      server_log("channel %u: send: %s", ch.id, strerror(errno));
      return false;
    }
    return true;
  }
  auto it = conns_.find(ch.conn);
  if (ch.conn < 0 || it == conns_.end()) return false;
  Conn &c = *it->second;
  if (conn_stall_check(c, ch)) return false;
  c.out.push_back(wire);
  if (tail_may_start_header(wire)) {
    // The daemon keeps bytes at the end of a read that could begin the next
    // message (78, 78 56, ...) until that next read comes, even when they
    // are the last bytes of card data: the card would wait for them. A
    // keepalive answer behind them lets them through at once.
    c.out.push_back(
        build_message(ch.id, MSG_KEEPALIVE, ch.id, 1, nullptr, 0, config_.key, config_.rc4_key));
  }
  conn_push(c);
  return true;
}

bool Server::tail_may_start_header(const Bytes &wire) const {
  uint8_t ks[4] = {};
  if (!config_.rc4_key.empty()) rc4_crypt(ks, sizeof ks, config_.rc4_key.c_str());
  // A header is told only from its first 9 bytes: any shorter tail whose
  // bytes so far match the (enciphered) magic may be taken for one.
  for (size_t k = 1; k <= 8 && k < wire.size(); ++k) {
    const uint8_t *t = wire.data() + wire.size() - k;
    bool match = true;
    for (size_t i = 0; i < k && i < 4; ++i)
      match = match && t[i] == (frame_magic_byte(static_cast<int>(i)) ^ ks[i]);
    if (match) return true;
  }
  return false;
}

bool Server::conn_stall_check(Conn &c, Channel &ch) {
  int64_t now = mono_ms();
  uint32_t since_ack = 0;
  if (!tcp_unacked(c.fd.get(), &since_ack)) c.unacked_since = 0;
  // Unacknowledged since a send that long ago (the oldest byte waiting is
  // no younger), and nothing acknowledged since.
  bool stalled =
      c.unacked_since && now - c.unacked_since > TCP_STALL_MS && since_ack > TCP_STALL_MS;
  if (stalled && !c.stalled) {
    server_log(
        "channel %u: no acknowledgement for %lld s, %zu messages dropped until the "
        "connection carries again",
        ch.id, static_cast<long long>((now - c.unacked_since) / 1000), c.out.size());
    c.out.clear();
    ch.card_known = false;
  } else if (!stalled && c.stalled) {
    server_log("channel %u: the connection carries again", ch.id);
  }
  c.stalled = stalled;
  return stalled;
}

void Server::conn_push(Conn &c) {
  int64_t now = mono_ms();
  if (Channel *ch = c.has_id ? find(c.id) : nullptr; ch && conn_stall_check(c, *ch)) return;
  while (!c.out.empty() && now >= c.next_send) {
    const Bytes &m = c.out.front();
    ssize_t n = ::send(c.fd.get(), m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 || static_cast<size_t>(n) != m.size())
      server_log("channel %u: tcp send: %s", c.id, n < 0 ? strerror(errno) : "short write");
    c.out.pop_front();
    c.next_send = now + TCP_GAP_MS;
    if (!c.unacked_since) c.unacked_since = now;
  }
  if (!c.out.empty() && c.out_timer == 0) {
    int fd = c.fd.get();
    c.out_timer = loop_.after(c.next_send - now, [this, fd] {
      auto it = conns_.find(fd);
      if (it == conns_.end()) return;
      it->second->out_timer = 0;
      conn_push(*it->second);
    });
  }
}

}  // namespace tav
