// The server against a fake daemon on loopback sockets: the fake speaks the
// daemon's side of the wire (UDP, or TCP with each message enciphered on its
// own) and, for the job tests, answers like a card behind the daemon.
#include "tools/server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/server/job_codec.h"
#include "tools/server/job_print.h"
#include "tools/server/job_testutil.h"
#include "tools/server/jobs.h"

namespace tav {
namespace {

constexpr const char *KEY = TAV_DEFAULT_KEY;

class FakeDaemon {
 public:
  FakeDaemon(bool tcp, uint16_t port, std::string rc4 = "", std::string key = KEY)
      : tcp_(tcp), rc4_(std::move(rc4)), key_(std::move(key)), split_(rc4_, Direction::Downlink) {
    fd_ = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    server_ = a;
    if (tcp) {
      EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    } else {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    }
  }
  ~FakeDaemon() { close(fd_); }

  void send_raw(const Bytes &m) {
    if (tcp_) {
      ASSERT_EQ(::send(fd_, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
    } else {
      ASSERT_EQ(sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&server_),
                       sizeof server_),
                static_cast<ssize_t>(m.size()));
    }
  }
  Bytes message(uint32_t id, uint8_t type, uint32_t seq, const Bytes &body = {}) {
    return build_message(id, type, seq, 1, body.data(), body.size(), key_, rc4_);
  }
  void send(uint32_t id, uint8_t type, uint32_t seq, const Bytes &body = {}) {
    send_raw(message(id, type, seq, body));
  }
  // One downlink message, deciphered, if one arrives within ms (pumping the
  // server's loop meanwhile when one is given).
  std::optional<Bytes> recv(int ms, Loop *loop = nullptr) {
    int64_t end = mono_ms() + ms;
    while (mono_ms() < end) {
      if (loop) loop->run_once(2);
      if (auto m = split_.next()) return m;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, loop ? 2 : 10) <= 0) continue;
      uint8_t buf[2048];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      if (!tcp_) return rc4_copy(buf, static_cast<size_t>(n), rc4_);
      split_.feed(buf, static_cast<size_t>(n));
      if (auto m = split_.next()) return m;
      // A message at the end of the stream: all of it came in this read.
      if (auto m = split_.flush()) return m;
    }
    return std::nullopt;
  }

 private:
  bool tcp_;
  std::string rc4_, key_;
  StreamSplitter split_;
  int fd_ = -1;
  sockaddr_in server_{};
};

struct Recorder : ServerListener {
  std::vector<Bytes> data;
  int atrs = 0, channels = 0;
  void on_channel(Channel &) override { ++channels; }
  void on_atr(Channel &) override { ++atrs; }
  void on_sim_data(Channel &, const Bytes &b) override { data.push_back(b); }
  void on_report(Channel &, uint8_t type) override { replies += type == MSG_STATE_REPLY; }
  int replies = 0;
};

class ServerTest : public ::testing::Test {
 protected:
  void start(const std::string &rc4 = "", std::string key = KEY) {
    ServerConfig c;
    c.udp_port = 0;
    c.tcp_port = 0;
    c.rc4_key = rc4;
    c.key = std::move(key);
    server_ = std::make_unique<Server>(loop_, c);
    std::string err;
    ASSERT_TRUE(server_->start(&err)) << err;
    server_->add_listener(&rec_);
  }
  void pump(int ms) {
    loop_.run_until([] { return false; }, ms);
  }

  Loop loop_;
  std::unique_ptr<Server> server_;
  Recorder rec_;
};

TEST_F(ServerTest, AnswersKeepaliveAndTracksTheChannel) {
  start();
  FakeDaemon d(false, server_->udp_port());
  d.send(3005, MSG_KEEPALIVE, 3005);
  auto reply = d.recv(1000, &loop_);
  ASSERT_TRUE(reply);
  auto up = parse_uplink(reply->data(), reply->size(), KEY);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->type, MSG_KEEPALIVE);
  EXPECT_EQ(up->header.id, 3005u);
  EXPECT_TRUE(up->digest_ok);
  Channel *ch = server_->find(3005);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->board(), 3u);
  EXPECT_EQ(ch->slot(), 5u);
  EXPECT_EQ(ch->keepalives, 1u);
  EXPECT_GT(ch->last_keepalive, 0);
  EXPECT_EQ(rec_.channels, 1);
}

// State replies all carry the channel id as their number: a reply to a
// second query sent soon after the first is no repeat of the first.
TEST_F(ServerTest, QuickQueriesEachGetTheirReply) {
  start();
  FakeDaemon d(false, server_->udp_port());
  d.send(9, MSG_KEEPALIVE, 9);
  ASSERT_TRUE(d.recv(1000, &loop_));
  Channel *ch = server_->find(9);
  ASSERT_TRUE(ch);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(server_->send(*ch, MSG_STATE_QUERY, {}, 1, 9));
    ASSERT_TRUE(d.recv(1000, &loop_));
    d.send(9, MSG_STATE_REPLY, 9);
    d.send(9, MSG_STATE_REPLY, 9);  // its repeat
    pump(30);
  }
  EXPECT_EQ(rec_.replies, 2);
  EXPECT_EQ(ch->repeats, 2u);
}

TEST_F(ServerTest, DropsRepeatsBySequenceNumber) {
  start();
  FakeDaemon d(false, server_->udp_port());
  d.send(7, MSG_SIM_DATA, 100, {0x3B, 0x02, 0x14, 0x50});
  d.send(7, MSG_SIM_DATA, 100, {0x3B, 0x02, 0x14, 0x50});  // the 20 ms repeat
  d.send(7, MSG_SIM_DATA, 101, {0x90, 0x00});
  d.send(7, MSG_SIM_DATA, 101, {0x90, 0x00});
  d.send(7, MSG_KEEPALIVE, 7);
  d.send(7, MSG_KEEPALIVE, 7);
  pump(100);
  Channel *ch = server_->find(7);
  ASSERT_TRUE(ch);
  EXPECT_EQ(rec_.atrs, 1);
  EXPECT_EQ(rec_.data, std::vector<Bytes>{(Bytes{0x90, 0x00})});
  EXPECT_EQ(ch->keepalives, 1u);
  EXPECT_EQ(ch->repeats, 3u);
  EXPECT_TRUE(ch->atr_seen);
  EXPECT_EQ(ch->atr, (Bytes{0x3B, 0x02, 0x14, 0x50}));
}

// The slot's state follows what its daemon reports: off is off, and an
// answer-to-reset nobody asked for shows the daemon started again, which
// resets every slot of its board.
TEST_F(ServerTest, SlotStateFollowsTheDaemonsReports) {
  start();
  FakeDaemon d(false, server_->udp_port());
  const Bytes atr = {0x3B, 0x02, 0x14, 0x50};
  d.send(1005, MSG_KEEPALIVE, 1005);
  d.send(1005, MSG_SIM_DATA, 1, atr);
  d.send(1006, MSG_KEEPALIVE, 1006);
  pump(50);
  Channel *five = server_->find(1005), *six = server_->find(1006);
  ASSERT_TRUE(five && six);
  EXPECT_EQ(five->status.state, SlotState::Card);
  EXPECT_EQ(five->power, Power::On);
  d.send(1005, MSG_SIM_OFF, 1005);
  pump(50);
  EXPECT_STREQ(slot_state_name(five->status.state), "off");
  EXPECT_EQ(five->power, Power::Off);
  EXPECT_TRUE(five->atr.empty()) << "no answer-to-reset of an unpowered card";
  // Card bytes read before the power-off come after its report (the daemon
  // batches them for 100 ms): not an answer of a powered card.
  d.send(1005, MSG_SIM_DATA, 2, atr);
  pump(50);
  EXPECT_EQ(five->status.state, SlotState::Off);
  pump(300);  // the off is older than a daemon start's reset now
  // Slot 6 answers a reset the server never asked for.
  d.send(1006, MSG_SIM_DATA, 3, atr);
  pump(50);
  EXPECT_EQ(six->status.state, SlotState::Card);
  EXPECT_EQ(five->status.state, SlotState::Resetting) << "the new daemon resets every slot";
  EXPECT_EQ(five->power, Power::On);
  d.send(1005, MSG_SIM_DATA, 4, atr);
  pump(50);
  EXPECT_EQ(five->status.state, SlotState::Card);
  EXPECT_EQ(five->atr, atr);
  // A power-on report tells whether the daemon obeys the server's power
  // requests, for every slot of its board.
  d.send(1005, MSG_DEV_ON, 1005);
  d.send(1005, MSG_SIM_ON, 1005);
  pump(50);
  EXPECT_EQ(six->status.dev_ch_en, true);
  ASSERT_TRUE(server_->send(*six, MSG_POWER_CTRL, {}, 1, 1006));
  EXPECT_EQ(six->power, Power::Off);
  d.send(1006, MSG_KEEPALIVE, 1006);
  pump(50);
  EXPECT_EQ(six->status.state, SlotState::HeldOff) << "its keepalives go on while held off";
}

// A server started while the daemon's datagrams to the one before were on
// their way: an answer-to-reset (the slot may have been switched off since)
// proves neither a card nor the daemon's start; the next keepalive does.
TEST_F(ServerTest, AnswerToResetWithoutKeepaliveLeavesTheSlotSilent) {
  start();
  FakeDaemon d(false, server_->udp_port());
  const Bytes atr = {0x3B, 0x02, 0x14, 0x50};
  d.send(1006, MSG_STATE_REPLY, 1006);
  pump(400);  // older than a daemon start's reset
  d.send(1005, MSG_SIM_DATA, 1, atr);
  d.send(1005, MSG_SIM_DATA, 2, {0x90, 0x00});
  pump(50);
  Channel *five = server_->find(1005), *six = server_->find(1006);
  ASSERT_TRUE(five && six);
  EXPECT_EQ(five->status.state, SlotState::Silent);
  EXPECT_EQ(six->status.state, SlotState::Silent) << "no reset of the other slots assumed";
  d.send(1005, MSG_KEEPALIVE, 1005);
  pump(50);
  EXPECT_EQ(five->status.state, SlotState::Card);
}

// A command's repeat that crossed the daemon's start reached the fresh card
// right after its answer-to-reset: both come up in one datagram.
TEST_F(ServerTest, AnswerToResetWithTheAnswerToARepeatBehindIt) {
  start();
  FakeDaemon d(false, server_->udp_port());
  const Bytes atr = {0x3B, 0x02, 0x14, 0x50};
  d.send(1005, MSG_KEEPALIVE, 1005);
  d.send(1006, MSG_KEEPALIVE, 1006);
  pump(400);                           // older than a daemon start's reset
  d.send(1005, MSG_SIM_DATA, 1, atr);  // answered unasked: the daemon started again
  pump(50);
  Channel *six = server_->find(1006);
  ASSERT_TRUE(six);
  ASSERT_EQ(six->status.state, SlotState::Resetting);
  d.send(1006, MSG_SIM_DATA, 2, {0x3B, 0x02, 0x14, 0x50, 0xFF, 0x10, 0x11, 0xFE});
  pump(50);
  EXPECT_EQ(six->status.state, SlotState::Card);
  EXPECT_EQ(six->atr, atr);
}

// Whether the daemon obeys power requests is one setting for its board: a
// slot first heard after another's power-on report knows it too.
TEST_F(ServerTest, SlotHeardLaterKnowsItsBoardsPowerSetting) {
  start();
  FakeDaemon d(false, server_->udp_port());
  d.send(1005, MSG_DEV_ON, 1005);
  d.send(1005, MSG_SIM_ON, 1005);
  pump(50);
  d.send(1006, MSG_SIM_OFF, 1006);
  pump(50);
  Channel *six = server_->find(1006);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->status.dev_ch_en, true);
  EXPECT_EQ(six->status.state, SlotState::Off);
}

// A TCP channel without a card connects and stays silent: asked, it names
// itself, and is listed.
TEST_F(ServerTest, QuietTcpConnectionIsAskedWhoItIs) {
  start();
  FakeDaemon d(true, server_->tcp_port());
  auto query = d.recv(3000, &loop_);
  ASSERT_TRUE(query);
  auto down = parse_uplink(query->data(), query->size(), KEY);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->type, MSG_STATE_QUERY);
  d.send(4002, MSG_STATE_REPLY, 4002);
  pump(50);
  Channel *ch = server_->find(4002);
  ASSERT_TRUE(ch);
  EXPECT_STREQ(slot_state_name(ch->status.state), "silent");
  EXPECT_FALSE(ch->lost);
}

TEST_F(ServerTest, CountsDigestMismatches) {
  start("", "555");
  FakeDaemon good(false, server_->udp_port(), "", "555");
  FakeDaemon bad(false, server_->udp_port(), "", "556");
  good.send(1, MSG_SIM_DATA, 1, {0x90, 0x00});
  bad.send(2, MSG_SIM_DATA, 1, {0x90, 0x00});
  bad.send(2, MSG_SIM_ON, 2);
  pump(100);
  EXPECT_EQ(server_->stats().bad_digests, 2u);
  EXPECT_EQ(server_->find(1)->bad_digests, 0u);
  // Without the key a message makes no channel; on a known channel it is
  // counted and changes nothing.
  EXPECT_EQ(server_->find(2), nullptr);
  good.send(2, MSG_SIM_ON, 2);
  bad.send(2, MSG_SIM_OFF, 3);
  pump(100);
  ASSERT_TRUE(server_->find(2));
  EXPECT_EQ(server_->find(2)->bad_digests, 1u);
  EXPECT_EQ(server_->find(2)->power, Power::On);
  EXPECT_EQ(channel_address(*server_->find(2)), channel_address(*server_->find(1)));
}

TEST_F(ServerTest, TcpStreamWithRc4IsCutIntoMessages) {
  start("sesame");
  FakeDaemon d(true, server_->tcp_port(), "sesame");
  // Three messages in one write, then one split over two writes.
  Bytes all;
  for (const Bytes &m :
       {d.message(12, MSG_KEEPALIVE, 12), d.message(12, MSG_SIM_DATA, 50, {0x3B, 0x02, 0x14, 0x50}),
        d.message(12, MSG_SIM_DATA, 51, {0x9F, 0x0F})})
    all.insert(all.end(), m.begin(), m.end());
  d.send_raw(all);
  Bytes split = d.message(12, MSG_SIM_DATA, 52, {0xB0, 1, 2, 3, 0x90, 0x00});
  d.send_raw(Bytes(split.begin(), split.begin() + 20));
  pump(10);
  d.send_raw(Bytes(split.begin() + 20, split.end()));
  auto reply = d.recv(1000, &loop_);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[8], MSG_KEEPALIVE);
  pump(100);
  EXPECT_EQ(rec_.atrs, 1);
  EXPECT_EQ(rec_.data, (std::vector<Bytes>{{0x9F, 0x0F}, {0xB0, 1, 2, 3, 0x90, 0x00}}));
  Channel *ch = server_->find(12);
  ASSERT_TRUE(ch);
  EXPECT_TRUE(ch->tcp);
  EXPECT_EQ(ch->bad_digests, 0u);
  EXPECT_EQ(server_->stats().garbage, 0u);
  // Downlink messages reach the daemon's side whole and deciphered.
  ASSERT_TRUE(server_->send(*ch, MSG_SIM_RESET, {}, 1, 12));
  auto m = d.recv(1000, &loop_);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[8], MSG_SIM_RESET);
  EXPECT_TRUE(parse_uplink(m->data(), m->size(), KEY)->digest_ok);
}

// Over UDP every message goes twice, 20 ms apart, as the daemon sends its
// own, unless told otherwise; a reboot request goes once.
TEST_F(ServerTest, RepeatsEveryDownlinkButARebootLikeTheDaemon) {
  for (bool repeat : {true, false}) {
    ServerConfig c;
    c.udp_port = 0;
    c.tcp_port = 0;
    if (!repeat) c.repeat_downlink = false;
    server_ = std::make_unique<Server>(loop_, c);
    std::string err;
    ASSERT_TRUE(server_->start(&err)) << err;
    FakeDaemon d(false, server_->udp_port());
    d.send(8, MSG_STATE_REPLY, 8);
    ASSERT_TRUE(loop_.run_until([&] { return server_->find(8) != nullptr; }, 1000));
    Channel &ch = *server_->find(8);
    // The repeat comes 20 ms after the send: timed from the send, since a
    // loaded machine may hand the first datagram over late.
    int64_t t0 = mono_ms();
    ASSERT_TRUE(server_->send_sim_data(ch, {0xA0, 0xB0, 0x00, 0x00, 0x0A}));
    auto first = d.recv(1000, &loop_);
    auto second = d.recv(repeat ? 1000 : 100, &loop_);
    ASSERT_TRUE(first);
    EXPECT_EQ(second.has_value(), repeat);
    if (second) {
      EXPECT_EQ(*first, *second);  // same sequence number: the daemon keeps one
      EXPECT_GE(mono_ms() - t0, 20);
    }
    ASSERT_TRUE(server_->send(ch, MSG_SIM_RESET));
    ASSERT_TRUE(d.recv(1000, &loop_));
    EXPECT_EQ(d.recv(repeat ? 1000 : 100, &loop_).has_value(), repeat);
    ASSERT_TRUE(server_->send(ch, MSG_REBOOT));
    ASSERT_TRUE(d.recv(1000, &loop_));
    EXPECT_FALSE(d.recv(100, &loop_)) << "a reboot request goes once";
    server_.reset();
  }
}

// Card data and then at once a reset: the daemon's reset forgets the
// sequence numbers it has seen, so the card data's repeat must not follow
// the reset (it would reach the fresh card as a command); the reset's own
// repeat does.
TEST_F(ServerTest, NoCardDataRepeatAfterAReset) {
  start();
  FakeDaemon d(false, server_->udp_port());
  d.send(8, MSG_STATE_REPLY, 8);
  ASSERT_TRUE(loop_.run_until([&] { return server_->find(8) != nullptr; }, 1000));
  Channel &ch = *server_->find(8);
  ASSERT_TRUE(server_->send_sim_data(ch, {0xA0, 0xA4, 0x00, 0x00, 0x02}));
  ASSERT_TRUE(server_->send(ch, MSG_SIM_RESET));
  std::vector<uint8_t> types;
  while (auto m = d.recv(200, &loop_)) types.push_back((*m)[8]);
  EXPECT_EQ(types, (std::vector<uint8_t>{MSG_SIM_DATA, MSG_SIM_RESET, MSG_SIM_RESET}));
}

// The daemon holds bytes at the end of a TCP read that could begin a header
// until its next read; card data ending so is followed by a keepalive answer
// that lets them through.
TEST_F(ServerTest, CardDataEndingLikeAHeaderIsPushedThrough) {
  start();
  FakeDaemon d(true, server_->tcp_port());
  d.send(3, MSG_STATE_REPLY, 3);
  ASSERT_TRUE(loop_.run_until([&] { return server_->find(3) != nullptr; }, 1000));
  Channel *ch = server_->find(3);
  for (const Bytes &tail : {Bytes{0x78}, Bytes{0x78, 0x56}, Bytes{0x78, 0x56, 0x21}}) {
    Bytes data = {0xA0, 0x88, 0x00, 0x00, 0x10};
    data.resize(21 - tail.size(), 0x11);
    data.insert(data.end(), tail.begin(), tail.end());
    ASSERT_TRUE(server_->send_sim_data(*ch, data));
    auto m = d.recv(1000, &loop_);
    ASSERT_TRUE(m);
    EXPECT_EQ(Bytes(m->begin() + 32, m->end()), data);
    auto push = d.recv(1000, &loop_);
    ASSERT_TRUE(push);
    EXPECT_EQ((*push)[8], MSG_KEEPALIVE);
  }
  ASSERT_TRUE(server_->send_sim_data(*ch, {0xA0, 0xC0, 0x00, 0x00, 0x0C}));
  ASSERT_TRUE(d.recv(1000, &loop_));
  EXPECT_FALSE(d.recv(100, &loop_));
}

// A peer whose stream holds no more headers: its connection is closed once
// the garbage passes the server's limit, and the garbage is counted.
TEST_F(ServerTest, TcpPeerSendingGarbageIsClosed) {
  start();
  FakeDaemon d(true, server_->tcp_port());
  Bytes stream = d.message(4, MSG_SIM_DATA, 1);
  stream.resize(stream.size() + 100 * 1024, 0x11);
  d.send_raw(stream);
  ASSERT_TRUE(loop_.run_until([&] { return server_->stats().garbage > 0; }, 2000));
  EXPECT_GT(server_->stats().garbage, 64u * 1024);
  EXPECT_LT(server_->stats().garbage, 100u * 1024);
}

// A card behind a fake daemon, answering as the daemon passes answers up:
// the A4 of SELECT is taken by the daemon, other INS bytes come up, card
// bytes arrive in batches that may split an answer.
class FakeBoard {
 public:
  FakeBoard(bool tcp, uint16_t port, std::string rc4, uint32_t id)
      : d_(tcp, port, rc4), id_(id), thread_([this] { run(); }) {}
  ~FakeBoard() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<int> resets{0};
  // The card answers nothing until its next reset (pulled, or hung).
  std::atomic<bool> mute{false};
  // A message the board sends of its own accord, soon.
  void later(uint8_t type, Bytes body = {}) {
    std::lock_guard<std::mutex> lock(outbox_mutex_);
    outbox_.emplace_back(type, std::move(body));
  }

 private:
  void up(const Bytes &b) { d_.send(id_, MSG_SIM_DATA, seq_++, b); }
  int64_t last_reset_ = -1000;
  std::set<uint32_t> seen_;
  void atr() {
    file_ = df_ = 0x3F00;
    mute = false;
    d_.send(id_, MSG_KEEPALIVE, id_);
    up({0x3B, 0x02, 0x14, 0x50});
  }
  void run() {
    atr();
    while (!stop_) {
      {
        std::lock_guard<std::mutex> lock(outbox_mutex_);
        for (const auto &[type, body] : outbox_)
          type == MSG_SIM_DATA ? up(body) : d_.send(id_, type, id_, body);
        outbox_.clear();
      }
      auto m = d_.recv(20);
      if (!m || m->size() < 32) continue;
      uint8_t type = (*m)[8];
      // As the daemon: a reset inside the window of the one before is
      // ignored, and card data is taken once by its sequence number.
      if (type == MSG_SIM_RESET && mono_ms() - last_reset_ >= 500) {
        last_reset_ = mono_ms();
        ++resets;
        atr();
      }
      if (type == MSG_SIM_DATA && seen_.insert(get_le32(m->data() + 12)).second)
        card(Bytes(m->begin() + 32, m->end()));
    }
  }
  void card(const Bytes &c) {
    if (mute) return;
    if (c.size() == 4 && c[0] == 0xFF && c[1] == 0x10)
      return up({0xFF, 0x10, 0x11, 0xFE});  // as rewritten
    if (c.size() < 5 || c[0] != 0xA0) return up({0x6E, 0x00});
    uint8_t ins = c[1], p3 = c[4];
    if (ins == 0xA4 && c.size() == 7) {
      file_ = static_cast<uint16_t>(c[5] << 8 | c[6]);
      Bytes r(15, 0);
      bool ef = file_ == 0x2FE2 || file_ == 0x6F07 || file_ == 0x6F46;
      r[6] = ef ? 0x04 : 0x02;
      if (!ef) df_ = file_;
      r[3] = static_cast<uint8_t>(content().size());
      response_ = r;
      return up({0x9F, 0x0F});
    }
    if (ins == 0xC0) {
      Bytes r = {0xC0};
      r.insert(r.end(), response_.begin(),
               response_.begin() + std::min<size_t>(p3, response_.size()));
      r.push_back(0x90);
      r.push_back(0x00);
      return up(r);
    }
    if (ins == 0xB0) {
      Bytes data = content();
      Bytes r = {0xB0};
      r.insert(r.end(), data.begin(), data.begin() + std::min<size_t>(p3, data.size()));
      r.push_back(0x90);
      r.push_back(0x00);
      // Two batches: the card paused in the middle of its answer.
      up(Bytes(r.begin(), r.begin() + 4));
      return up(Bytes(r.begin() + 4, r.end()));
    }
    if (ins == 0x88 && c.size() == 21) {
      if (df_ != 0x7F20) return up({0x94, 0x08});  // not under DF_GSM
      up({0x88});
      up({0x60});
      // COMP128v1, Ki EB215756028D60E3275E613320AEC880, RAND 39fa2f4e...:
      // SRES 429d5b27, Kc 241a5b16aeb8e400 (published test data).
      response_ = *from_hex("429d5b27241a5b16aeb8e400");
      return up({0x9F, 0x0C});
    }
    up({0x6D, 0x00});
  }
  Bytes content() const {
    switch (file_) {
      case 0x2FE2:
        return *from_hex("989400000000000010f2");
      case 0x6F07:
        return *from_hex("082926400000001032");
      case 0x6F46:
        return *from_hex("0154617646ffffffffffffffffffffffff");
      default:
        return {};
    }
  }

  FakeDaemon d_;
  uint32_t id_;
  uint32_t seq_ = 1000;
  uint16_t file_ = 0x3F00, df_ = 0x3F00;
  Bytes response_;
  std::mutex outbox_mutex_;
  std::vector<std::pair<uint8_t, Bytes>> outbox_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A job's options for the tests: any free ports, no progress line.
JobOptions test_job(const char *job, int slots, int64_t wait_ms, const char *rc4 = "") {
  JobOptions o;
  o.server.udp_port = 0;
  o.server.tcp_port = 0;
  o.server.rc4_key = rc4;
  o.job = job;
  o.slots = slots;
  o.wait_ms = wait_ms;
  o.progress = 0;
  return o;
}

struct JobServer {
  explicit JobServer(const JobOptions &o) : server(loop, o.server) {
    std::string err;
    EXPECT_TRUE(server.start(&err)) << err;
  }
  Loop loop;
  Server server;
};

class InventoryTest : public ::testing::TestWithParam<std::pair<bool, const char *>> {};

TEST_P(InventoryTest, ReadsTheCardAndMatchesTheCardFile) {
  auto [tcp, rc4] = GetParam();
  char path[] = "/tmp/tav_server_cards_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string cards =
      "slot,iccid,imsi,ki,algorithm,opc,spn,atr\n"
      "4,8949000000000000012,262040000000123,EB215756028D60E3275E613320AEC880,comp128v1,,TavF,"
      "3b021450\n";
  ASSERT_EQ(write(fd, cards.data(), cards.size()), static_cast<ssize_t>(cards.size()));
  close(fd);

  JobOptions opt = test_job("inventory", 1, 5000, rc4);
  opt.cmd_timeout_ms = 2000;
  opt.rand = from_hex("39fa2f4e3d523d8619a73b4f65c3e14d");
  opt.expect_file = path;
  JobServer js(opt);
  Server &server = js.server;
  JobReport rep;
  {
    FakeBoard board(tcp, tcp ? server.tcp_port() : server.udp_port(), rc4, 2004);
    rep = run_job(js.loop, server, opt);
    EXPECT_EQ(board.resets, 0);  // its answer-to-reset was fresh
  }
  unlink(path);
  ASSERT_EQ(rep.cards.size(), 1u);
  const CardResult &r = rep.cards[0];
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.atr, "3b021450");
  EXPECT_EQ(r.pps_sent, "ff1011fe");
  EXPECT_EQ(r.pps_echo, "ff1011fe");
  EXPECT_EQ(r.iccid, "8949000000000000012");
  EXPECT_EQ(r.imsi, "262040000000123");
  EXPECT_EQ(r.spn, "TavF");
  EXPECT_EQ(r.sres, "429d5b27");
  EXPECT_EQ(r.kc, "241a5b16aeb8e400");
  EXPECT_TRUE(r.matched());
  EXPECT_EQ(rep.exit_status, 0);
  EXPECT_EQ(server.stats().bad_digests, 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, InventoryTest,
                         ::testing::Values(std::make_pair(false, ""), std::make_pair(true, ""),
                                           std::make_pair(true, "sesame"),
                                           std::make_pair(false, "sesame")));

TEST(Jobs, ResetWaitsForTheNewAnswerToReset) {
  JobOptions opt = test_job("reset", 1, 5000);
  JobServer js(opt);
  FakeBoard board(false, js.server.udp_port(), "", 9);
  JobReport rep = run_job(js.loop, js.server, opt);
  ASSERT_EQ(rep.actions.size(), 1u);
  EXPECT_TRUE(rep.actions[0].ok);
  EXPECT_EQ(rep.actions[0].detail, "3b021450");
  EXPECT_EQ(board.resets, 1);
}

// A card the server knows to wait between commands is taken as the job
// before left it, DF_GSM still selected; whatever may have changed it since
// makes the next job start from an answer-to-reset again, and a kept card
// that fails is reset and asked again.
TEST(Jobs, QuarantinedCardsAreSkippedUnlessNamed) {
  JobOptions opt = test_job("reset", 1, 5000);
  opt.quarantined = {9};
  JobServer js(opt);
  FakeBoard quarantined(false, js.server.udp_port(), "", 9);
  ASSERT_TRUE(js.loop.run_until([&] { return js.server.find(9) != nullptr; }, 3000));
  FakeBoard healthy(false, js.server.udp_port(), "", 10);
  JobReport rep = run_job(js.loop, js.server, opt);
  ASSERT_EQ(rep.actions.size(), 1u);
  EXPECT_EQ(rep.actions[0].id, 10u);
  EXPECT_EQ(rep.skipped, (std::vector<uint32_t>{9}));
  EXPECT_EQ(quarantined.resets, 0);
  EXPECT_EQ(job_report_json(rep)["skipped"], nlohmann::json::array({9}));
  // Named, it runs.
  opt.slot_filter = {9};
  rep = run_job(js.loop, js.server, opt);
  ASSERT_EQ(rep.actions.size(), 1u);
  EXPECT_EQ(rep.actions[0].id, 9u);
  EXPECT_TRUE(rep.skipped.empty());
  EXPECT_EQ(quarantined.resets, 1);
}

TEST(Jobs, KnownCardGoesOnUntilSomethingHappensToIt) {
  JobOptions opt = test_job("auth", 1, 5000);
  opt.rand = from_hex("39fa2f4e3d523d8619a73b4f65c3e14d");
  opt.cmd_timeout_ms = 300;
  JobServer js(opt);
  FakeBoard board(false, js.server.udp_port(), "", 2004);
  auto auth = [&] {
    JobReport rep = run_job(js.loop, js.server, opt);
    EXPECT_EQ(rep.cards.size(), 1u);
    return rep.cards.empty() ? CardResult{} : rep.cards[0];
  };
  CardResult first = auth();  // on the card's own answer-to-reset
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_FALSE(first.kept);
  EXPECT_EQ(first.sres, "429d5b27");
  CardResult again = auth();
  EXPECT_TRUE(again.ok) << again.error;
  EXPECT_TRUE(again.kept);
  EXPECT_TRUE(again.pps_sent.empty());
  EXPECT_EQ(again.cmd_ins, (std::vector<uint8_t>{0x88, 0xC0}));
  EXPECT_EQ(again.sres, first.sres);
  EXPECT_EQ(again.kc, first.kc);
  EXPECT_EQ(board.resets, 0);

  JobOptions reset = test_job("reset", 1, 5000);
  struct Case {
    const char *what;
    std::function<void()> happen;
    bool seen;  // by the server, which forgets the card at once
  } cases[] = {
      {"card data nobody asked for", [&] { board.later(MSG_SIM_DATA, {0x60}); }, true},
      {"slot reported on", [&] { board.later(MSG_SIM_ON); }, true},
      {"reset by another job",
       [&] { EXPECT_EQ(run_job(js.loop, js.server, reset).exit_status, 0); }, true},
      {"card gone quiet", [&] { board.mute = true; }, false},
  };
  Channel *ch = js.server.find(2004);
  ASSERT_TRUE(ch);
  for (const Case &c : cases) {
    ASSERT_TRUE(auth().kept) << c.what;
    int resets = board.resets;
    c.happen();
    if (c.seen) {
      EXPECT_TRUE(js.loop.run_until([&] { return !ch->card_known; }, 3000)) << c.what;
    }
    CardResult r = auth();
    EXPECT_TRUE(r.ok) << c.what << ": " << r.error;
    EXPECT_FALSE(r.kept) << c.what;
    EXPECT_EQ(r.pps_sent, "ff1011fe") << c.what;
    EXPECT_EQ(r.sres, first.sres) << c.what;
    EXPECT_EQ(board.resets, resets + 1) << c.what;
  }
}

TEST(Jobs, MissingChannelsFailTheJob) {
  JobOptions opt = test_job("query", 2, 300);
  JobServer js(opt);
  JobReport rep = run_job(js.loop, js.server, opt);
  EXPECT_EQ(rep.exit_status, 1);
  EXPECT_EQ(rep.error, "only 0 of 2 channels appeared within 0 s");
}

// The inventory's table fits 100 columns unless asked for every column;
// -v lists every card's answer-to-reset however many; JSON says null for
// what was not read.
TEST(Jobs, InventoryTableWidthAnswersToResetAndNulls) {
  JobOptions opt = test_job("inventory", 20, 0);
  opt.expect_file = "cards.csv";
  JobReport rep;
  for (uint32_t id = 1; id <= 20; ++id) {
    CardResult c;
    c.id = id + 321000;
    c.ok = id != 20;
    if (c.ok) {
      c.atr = "3b1694710101050200";
      c.iccid = "89880010100000000" + std::to_string(id % 10) + "4";
      c.imsi = "00101000000000" + std::to_string(id % 10);
      c.spn = "Tav Test";
      c.pps_echo = "ff1011fe";
      c.sres = "2d3029bc";
      c.kc = "a3bb5e46a00b6000";
      c.have_expect = c.iccid_ok = c.imsi_ok = c.spn_ok = c.sres_ok = c.kc_ok = true;
    } else {
      c.error = "no answer-to-reset";
    }
    rep.cards.push_back(c);
  }
  auto lines_of = [](const std::string &text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
      lines.push_back(text.substr(pos, nl - pos));
    return lines;
  };
  auto count = [](const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };

  std::string narrow = printed(opt, rep);
  for (const std::string &l : lines_of(narrow)) EXPECT_LE(l.size(), 100u) << l;
  EXPECT_EQ(narrow.find("Tav Test"), std::string::npos) << "SPN only with --wide";
  EXPECT_EQ(count(narrow, "answer-to-reset 3b"), 0u);
  EXPECT_NE(narrow.find("20 channels, 19 read, 19 matched the card file"), std::string::npos)
      << narrow;

  opt.wide = true;
  std::string wide = printed(opt, rep);
  EXPECT_NE(wide.find("Tav Test"), std::string::npos);
  EXPECT_GT(lines_of(wide)[1].size(), 100u);

  opt.wide = false;
  opt.server.verbose = 1;
  EXPECT_EQ(count(printed(opt, rep), "answer-to-reset 3b"), 19u);

  opt.json = true;
  nlohmann::json j = nlohmann::json::parse(printed(opt, rep));
  const nlohmann::json &failed = j["channels"][19];
  for (const char *field : {"atr", "iccid", "imsi", "spn", "sres", "kc", "pps_echo"})
    EXPECT_TRUE(failed[field].is_null()) << field << ": " << failed[field];
  EXPECT_EQ(j["channels"][0]["atr"], "3b1694710101050200");
  EXPECT_EQ(j.dump().find("\"-\""), std::string::npos);
}

}  // namespace
}  // namespace tav
