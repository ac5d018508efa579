// The reference server: listens for the daemon's channels over UDP and TCP,
// tracks each channel by its channel id, answers keepalives, drops the 20 ms
// repeats of uplink messages, checks every digest, and sends downlink
// messages (card data, reset, power, reboot, network check, state query).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/fd.h"
#include "tools/gsmtap/gsmtap_sim.h"
#include "tools/server/loop.h"
#include "tools/server/slot_state.h"
#include "tools/server/wire.h"

#ifndef TAV_DEFAULT_KEY
#error "TAV_DEFAULT_KEY must come from the build"
#endif

namespace tav {

constexpr uint16_t DEFAULT_UDP_PORT = 56011;
constexpr uint16_t DEFAULT_TCP_PORT = 56012;
constexpr uint16_t RC4_PORT_SHIFT = 200;
// A channel that should talk and sent nothing for longer than two of the
// daemon's 30 s keepalive periods is taken as lost.
constexpr int64_t CHANNEL_LOST_MS = SILENCE_LOST_MS;
// The daemon's channels are numbered 1..128 on a board.
constexpr uint32_t BOARD_SLOTS_MAX = 128;
// The first local port of a channel is this + its slot.
constexpr uint16_t DAEMON_PORT_BASE = 30000;

struct ServerConfig {
  std::string listen = "127.0.0.1";
  int udp_port = -1;  // -1: 56011 (+200 with an RC4 key); 0: any free port
  int tcp_port = -1;  // -1: 56012 (+200 with an RC4 key); 0: any free port
  bool udp = true;
  bool tcp = true;
  std::string rc4_key;                // empty: no encipherment
  std::string key = TAV_DEFAULT_KEY;  // the channel key of the digests
  int verbose = 0;                    // 0 warnings, 1 channel events, 2 every message
  bool repeat_downlink = true;        // UDP: send each message twice, 20 ms apart
  std::string gsmtap;                 // host for GSMTAP traces of the cards' commands; empty: none
};

enum class Power { Unknown, On, Off };

struct Channel {
  uint32_t id = 0;
  bool tcp = false;
  struct sockaddr_in addr {};  // where its datagrams (UDP) or its connection (TCP) come from
  int conn = -1;               // TCP: its connection, -1 while it has none
  int64_t first_seen = 0;
  int64_t last_seen = 0;
  int64_t last_keepalive = 0;
  // What the slot is, from everything it did and the server asked of it.
  // `power`, `lost` and the answer-to-reset follow it (Server::slot_event).
  SlotStatus status;
  Power power = Power::Unknown;
  bool dev_on = false;
  bool atr_seen = false;   // an answer-to-reset came since the last reset/power report
  bool atr_used = false;   // a job has talked to the card since that answer-to-reset
  bool card_busy = false;  // a job awaits the card's answer: card data is no answer-to-reset
  // The card waits between commands as a job of this server left it: its
  // answer-to-reset and PPS done, every exchange ended with a status word,
  // and nothing since (no reset, no power or device report, no card data
  // unasked, no new daemon behind the channel). A job may go on with it
  // instead of resetting it.
  bool card_known = false;
  uint16_t card_df = 0;         // then the DF it has selected (0: not known)
  Bytes card_pps;               // and the PPS request it went through (empty: none)
  const void *owner = nullptr;  // the job or request that has the card for now
  // The owner is the background read of the card's identity, which gives
  // the card up at the end of its current exchange when a job or request
  // wants it (card_wanted), leaving it waiting between commands.
  bool owner_yields = false;
  bool card_wanted = false;
  std::string iccid, imsi;  // the card's identity as last read ("" until then)
  bool lost = false;  // the state says lost: should talk and is silent, or its TCP link closed
  // Heard twice from its address (or connection), or answered the server:
  // a channel never validated is forgotten after a minute of silence.
  bool validated = false;
  Bytes atr;
  int64_t atr_time = 0;
  uint32_t next_seq = 0;   // downlink card data
  int64_t last_query = 0;  // when the last MSG_STATE_QUERY went to it
  int64_t last_reset = 0;  // when the last MSG_SIM_RESET went to it
  // Round trip of the last answered MSG_NET_CHECK (-1: none yet), and the
  // check waiting for its echo.
  int64_t rtt_ms = -1;
  uint32_t check_seq = 0;
  int64_t check_sent_us = 0;
  // Counters.
  uint64_t keepalives = 0, sim_data = 0, reports = 0, repeats = 0, bad_digests = 0, resets = 0;
  // Uplink (type, seq, arrival) of the last moments, for dropping repeats.
  std::deque<std::tuple<uint8_t, uint32_t, int64_t>> recent;

  uint32_t board() const { return channel_board(id); }
  uint32_t slot() const { return channel_slot(id); }
};

// Whether a job or request (me) may take the card now: nobody has it, or
// me. While the background identity read has it, the read is asked to give
// it up at the end of its current exchange.
inline bool card_free_for(Channel &ch, const void *me) {
  if (ch.owner && ch.owner != me && ch.owner_yields) ch.card_wanted = true;
  return !ch.owner || ch.owner == me;
}
// Takes the card for me.
inline void take_card(Channel &ch, const void *me) {
  ch.owner = me;
  ch.owner_yields = false;
  ch.card_wanted = false;
}

// "ip:port" of a channel, "-" for a TCP channel without connection.
std::string channel_address(const Channel &ch);
// "ADDR:PORT".
std::string address_text(const sockaddr_in &a);

// What a job wants to hear about. Every call comes from the loop.
class ServerListener {
 public:
  virtual ~ServerListener() = default;
  virtual void on_channel(Channel &) {}
  virtual void on_atr(Channel &) {}
  virtual void on_sim_data(Channel &, const Bytes &) {}
  virtual void on_report(Channel &, uint8_t /*type*/) {}
  virtual void on_net_check(Channel &, const Uplink &) {}
  // Card data the server sent to the channel.
  virtual void on_sim_sent(Channel &, const Bytes &) {}
  // The channel went silent (or its TCP link closed); it is back with on_channel.
  virtual void on_lost(Channel &) {}
  // Its state changed (Channel::status); `was` is the state before.
  virtual void on_state(Channel &, SlotState /*was*/) {}
};

struct ServerStats {
  uint64_t messages = 0, bad_digests = 0, repeats = 0, garbage = 0, tcp_connections = 0;
};

class Server {
 public:
  Server(Loop &loop, ServerConfig config);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Binds and listens; false with a message on failure.
  bool start(std::string *error);
  uint16_t udp_port() const { return udp_port_; }
  int64_t started_ms() const { return started_ms_; }
  uint16_t tcp_port() const { return tcp_port_; }
  const ServerConfig &config() const { return config_; }
  // Listeners are called in the order they were added; one may remove
  // itself (or another) from its callback.
  void add_listener(ServerListener *l);
  void remove_listener(ServerListener *l);
  // The one listener from now on (none with null).
  void set_listener(ServerListener *l) {
    for (auto &x : listeners_) x = nullptr;
    if (l) listeners_.push_back(l);
  }

  Channel *find(uint32_t id);
  std::map<uint32_t, Channel> &channels() { return channels_; }
  const ServerStats &stats() const { return stats_; }

  // Sends one downlink message; false when the channel cannot be reached
  // now (a TCP channel without connection) or the send failed.
  bool send(Channel &ch, uint16_t type, const Bytes &body = {}, uint16_t value = 1,
            uint32_t seq = 0);
  // Card data with the channel's next sequence number.
  bool send_sim_data(Channel &ch, const Bytes &bytes);
  // Feeds one event into the channel's state and everything that follows
  // from it; true when the state changed.
  bool slot_event(Channel &ch, SlotEvent e);

 private:
  struct Conn {
    tools::Fd fd;
    struct sockaddr_in peer {};
    StreamSplitter splitter;
    uint32_t id = 0;  // 0 until its first message
    bool has_id = false;
    bool asked = false;  // sent the state query that names it
    Loop::TimerId quiet_timer = 0;
    Loop::TimerId probe_timer = 0;  // a state query if it stays quiet
    std::deque<Bytes> out;          // waiting for the gap between messages
    int64_t next_send = 0;          // earliest time of the next message
    Loop::TimerId out_timer = 0;
    int64_t unacked_since = 0;  // a send since which data has stayed unacknowledged (0: none)
    bool stalled = false;       // unacknowledged too long: nothing more is sent
  };

  void on_udp(short revents);
  void on_accept(short revents);
  void accept_starved(int err);
  void on_conn(int fd, short revents);
  void conn_quiet(int fd);
  void close_conn(int fd);
  void conn_push(Conn &c);
  bool conn_stall_check(Conn &c, Channel &ch);
  void handle(const uint8_t *msg, size_t len, bool tcp, const struct sockaddr_in *from, Conn *conn);
  bool is_repeat(Channel &ch, uint8_t type, uint32_t seq, int64_t now);
  bool send_raw(Channel &ch, const Bytes &wire);
  void repeat_later(Channel &ch, uint16_t type, const Bytes &wire);
  void card_bytes(Channel &ch, const Bytes &b, int64_t now);
  // Drops the card data repeats still due to the channel.
  void drop_data_repeats(const Channel &ch);
  bool tail_may_start_header(const Bytes &wire) const;
  void check_silence();
  void probe_board(const Channel &seen);
  void probe_conn(int fd);
  void board_restarted(const Channel &answered);
  template <typename F>
  void notify(F &&call);

  Loop &loop_;
  ServerConfig config_;
  std::vector<ServerListener *> listeners_;
  tools::Fd udp_fd_;
  tools::Fd listen_fd_;
  // Held for the moment no descriptor is left: closed, it lets one pending
  // connection be taken and shed.
  tools::Fd spare_fd_;
  bool starved_ = false;     // accept ran out of descriptors; said once
  size_t max_conns_ = 4096;  // TCP connections taken at once
  bool crowded_ = false;     // as many as that; said once
  Loop::TimerId listener_rest_ = 0;
  Loop::TimerId silence_timer_ = 0;
  uint16_t udp_port_ = 0;
  int64_t started_ms_ = 0;
  uint16_t tcp_port_ = 0;
  std::map<uint32_t, Channel> channels_;
  std::map<int, std::unique_ptr<Conn>> conns_;
  struct Repeat {
    uint64_t n;
    Loop::TimerId timer;
    uint32_t id;
    uint16_t type;
  };
  std::deque<Repeat> repeats_;  // pending repeats, oldest first
  uint64_t next_repeat_ = 0;
  std::set<uint32_t> boards_probed_;
  std::set<uint32_t> ids_probed_;  // asked by probe_board, not yet answered
  size_t unvalidated_ = 0;         // channels not validated
  bool muted_ = false;             // the message's channel lines are not written
  // Lines a source may make the server write: a few a minute, then a count.
  struct SourceLog {
    int64_t since = 0;
    unsigned lines = 0, more = 0;
  };
  std::map<uint64_t, SourceLog> source_logs_;
  bool source_may_log(const sockaddr_in &from, int64_t now);
  void validate(Channel &ch);
  void forget_unvalidated(int64_t now);
  std::map<uint32_t, int64_t> board_restart_at_;  // when each board's daemon was last seen starting
  ServerStats stats_;
  std::unique_ptr<tav_trace::GsmtapSim> gsmtap_;
};

// Log lines of the server on standard error, with the time of day.
void server_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tav
