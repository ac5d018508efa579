// Uplink messages: keepalives and their repeat, failure counting and port
// changes, the card-data batch, the network-check echo, the trace line and
// the TCP send step.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "link/cli_fixture.h"

namespace {

using clitest::Bytes;
using clitest::Channel;
using clitest::parse_sent;
using clitest::Sent;
using clitest::types_of;
using clitest::UdpPeer;

class CliSend : public clitest::CliTest {};

Bytes digest_of(const std::string &text) {
  Bytes d(16);
  md5_digest(text.data(), text.size(), d.data());
  return d;
}

TEST_F(CliSend, KeepaliveGoesOutTwice20msApart) {
  for (const char *cipher : {static_cast<const char *>(nullptr), "k3y"}) {
    SCOPED_TRACE(cipher ? "rc4" : "plain");
    timer_queue_reset();
    rc4_key = const_cast<char *>(cipher);
    UdpPeer server;
    Channel ch(5, 0, 1);  // channel id 1005
    ch.serve_to(server);
    ch.card_in();

    keepAlive(ch.cli);
    std::vector<Bytes> first = server.drain();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].size(), 32u);
    Bytes plain = first[0];
    if (cipher) rc4_crypt(plain.data(), plain.size(), cipher);
    const Bytes head = {0x78, 0x56, 0x21, 0x43, 0xED, 0x03, 0x00, 0x00,
                        0x01, 0x00, 0x01, 0x00, 0xED, 0x03, 0x00, 0x00};
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 16), head);
    EXPECT_EQ(Bytes(plain.begin() + 16, plain.end()), digest_of("1231005"
                                                                "3ed"));
    EXPECT_EQ(ch.cli->fail_count, 10);
    EXPECT_EQ(timer_ms_left(ch.cli->port_timer), 122000);
    EXPECT_EQ(timer_ms_left(ch.cli->keepalive_timer), 30000);

    fake_time_passes(19);
    EXPECT_TRUE(server.drain().empty());
    fake_time_passes(1);
    EXPECT_EQ(server.drain(), first);  // byte for byte, enciphered alike
    EXPECT_EQ(ch.cli->rsmsg_list->count, 0);
    EXPECT_EQ(ch.cli->fail_count, 10);
  }
}

size_t heap_in_use() { return mallinfo2().uordblks; }

// Each repeated message's copy of its datagram goes with its record: after
// 10,000 of them the heap holds what it held after 100. (Under the address
// sanitizer mallinfo2 sees nothing; its leak checker sees the copies.)
TEST_F(CliSend, RepeatedMessagesLeaveTheHeapAsTheyFoundIt) {
  UdpPeer server;
  Channel ch(6, 0, 1);
  ch.serve_to(server);
  ch.card_in();
  const uint8_t card[8] = {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x7F};
  size_t after_100 = 0;
  for (int i = 1; i <= 10000; ++i) {
    send_uart_msg(ch.cli, card, sizeof card);
    fake_time_passes(20);  // the repeat goes out and its record is released
    if (i % 100 == 0) server.drain();
    if (i == 100) after_100 = heap_in_use();
  }
  EXPECT_EQ(ch.cli->rsmsg_list->count, 0);
  EXPECT_LE(heap_in_use(), after_100 + 4096);
}

TEST_F(CliSend, KeepaliveWithoutACardOnlyLogsAndRearms) {
  UdpPeer server;
  Channel ch(5);
  ch.serve_to(server);
  ch.cli->sim_pw = 1;

  keepAlive(ch.cli);
  EXPECT_EQ(log_->count("cli5 sim_insert=0 sim_pw=1"), 1);
  EXPECT_EQ(log_->count("sim_insert="), 1);
  EXPECT_FALSE(timer_armed(ch.cli->port_timer));
  EXPECT_EQ(timer_ms_left(ch.cli->keepalive_timer), 30000);
  fake_time_passes(100);
  EXPECT_TRUE(server.drain().empty());
}

int bound_port(int fd) {
  struct sockaddr_in a = {};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

// Sends that fail: the server's port is 0, which sendto refuses.
void make_sends_fail(Cli *cli) { cli->server_addr.sin_port = 0; }

TEST_F(CliSend, FailuresCountDownToAPortChange) {
  struct Case {
    const char *name;
    bool succeeded_before;
    int failures_to_change;
  } cases[] = {{"after a success", true, 10}, {"never successful", false, 256}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    timer_queue_reset();
    log_->clear();
    UdpPeer server;
    Channel ch(11);
    ch.serve_to(server);
    if (c.succeeded_before) {
      sim_state_report(ch.cli, MSG_SIM_ON);
      ASSERT_EQ(ch.cli->fail_count, 10);
    }
    make_sends_fail(ch.cli);
    int repeats = ch.cli->rsmsg_list->count;

    for (int i = 1; i < c.failures_to_change; i++) sim_state_report(ch.cli, MSG_SIM_ON);
    EXPECT_EQ(ch.cli->fail_count, 1);
    EXPECT_EQ(ch.cli->local_port, 30011);
    EXPECT_EQ(log_->count("channel11 Send uart msg: Invalid argument"), c.failures_to_change - 1);
    EXPECT_EQ(ch.cli->rsmsg_list->count, repeats + c.failures_to_change - 1);
    EXPECT_FALSE(log_->has("change local port"));

    sim_state_report(ch.cli, MSG_SIM_ON);
    EXPECT_EQ(log_->count("cli11 change local port"), 1);
    EXPECT_EQ(ch.cli->local_port, 30211);
    EXPECT_EQ(ch.cli->fail_count, 10);
    EXPECT_EQ(bound_port(ch.cli->fd), 30211);
    // The message that used up the counter gets no repeat.
    EXPECT_EQ(ch.cli->rsmsg_list->count, repeats + c.failures_to_change - 1);
  }
}

// UDP sockets open in the process (the sanitizers' run-time opens files of
// its own at times).
int udp_sockets() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    int type = 0;
    socklen_t len = sizeof type;
    struct sockaddr_storage a = {};
    socklen_t alen = sizeof a;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &alen) == 0 &&
        a.ss_family == AF_INET)
      ++n;
  }
  return n;
}

// A slot without a card moves its port every 122 s: each move closes the
// socket it leaves, and after about 150 moves the port wraps onto ports used
// before, which are free again.
TEST_F(CliSend, PortChangesCloseTheSocketTheyLeaveAndWrapAround) {
  UdpPeer server;
  Channel ch(12);
  ch.serve_to(server);
  int before = udp_sockets();
  bool wrapped = false;
  for (int i = 0; i < 320; ++i) {
    int last = ch.cli->local_port;
    cli_change_local_port(ch.cli);
    ASSERT_GE(ch.cli->fd, 0);
    ASSERT_EQ(bound_port(ch.cli->fd), ch.cli->local_port);
    if (ch.cli->local_port < last) wrapped = true;
    ASSERT_EQ(udp_sockets(), before) << "move " << i + 1;
  }
  EXPECT_TRUE(wrapped);
  server.drain();
}

// Another program's socket on the next port of the cycle (any unbound
// socket may get one of these ports from the kernel): the move passes over
// it to the port after, and the daemon goes on.
TEST_F(CliSend, PortChangePassesOverAPortAnotherSocketHolds) {
  UdpPeer server;
  Channel ch(13);
  ch.serve_to(server);
  int start = ch.cli->local_port;
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(start + 200));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

  cli_change_local_port(ch.cli);
  EXPECT_EQ(ch.cli->local_port, start + 400);
  ASSERT_GE(ch.cli->fd, 0);
  EXPECT_EQ(bound_port(ch.cli->fd), start + 400);
  EXPECT_EQ(log_->count("listen sock failed!: Address already in use"), 1);
  EXPECT_EQ(ch.cli->fail_count, 10);
  close(holder);
  server.drain();
}

TEST_F(CliSend, RepeatGoesFromTheSocketOfTheMoment) {
  UdpPeer server;
  Channel ch(17);
  ch.serve_to(server);
  sim_state_report(ch.cli, MSG_SIM_ON);
  ASSERT_EQ(server.drain().size(), 1u);

  cli_change_local_port(ch.cli);  // between the send and its repeat
  fake_time_passes(20);
  uint8_t buf[64];
  struct sockaddr_in from = {};
  socklen_t len = sizeof from;
  ASSERT_EQ(recvfrom(server.fd(), buf, sizeof buf, MSG_DONTWAIT,
                     reinterpret_cast<sockaddr *>(&from), &len),
            32);
  EXPECT_EQ(ntohs(from.sin_port), 30217);
  EXPECT_EQ(parse_sent(Bytes(buf, buf + 32)).type, MSG_SIM_ON);
}

TEST_F(CliSend, RepeatThatUsesUpTheCounterMovesThePortAndIsDropped) {
  UdpPeer server;
  Channel ch(18);
  ch.serve_to(server);
  sim_state_report(ch.cli, MSG_SIM_ON);
  sim_state_report(ch.cli, MSG_SIM_OFF);
  ASSERT_EQ(ch.cli->rsmsg_list->count, 2);
  make_sends_fail(ch.cli);
  ch.cli->fail_count = 2;

  fake_time_passes(20);  // both repeats fail: the second one moves the port
  EXPECT_EQ(log_->count("SYSERROR: resend_msg()"), 2);
  EXPECT_EQ(log_->count("cli18 change local port"), 1);
  EXPECT_EQ(ch.cli->local_port, 30218);
  EXPECT_EQ(ch.cli->fail_count, 10);
  EXPECT_EQ(ch.cli->rsmsg_list->count, 0);
  EXPECT_EQ(timer_ms_left(ch.cli->keepalive_timer), 30000);  // the port change's keepAlive
}

TEST_F(CliSend, SilenceMovesTheUdpPortEvery122s) {
  Channel quiet(7);
  timer_start(quiet.cli->port_timer, -1);  // as a server message does

  fake_time_passes(121999);
  EXPECT_EQ(quiet.cli->local_port, 30007);
  fake_time_passes(1);
  EXPECT_EQ(quiet.cli->local_port, 30207);
  EXPECT_EQ(quiet.cli->fail_count, 10);
  fake_time_passes(121999);
  EXPECT_EQ(quiet.cli->local_port, 30207);
  fake_time_passes(1);
  EXPECT_EQ(quiet.cli->local_port, 30407);
  EXPECT_EQ(log_->count("cli7 change local port"), 2);
}

TEST_F(CliSend, KeepalivesEvery30sKeepThePort) {
  UdpPeer server;
  Channel busy(12);
  busy.serve_to(server);
  busy.card_in();
  keepAlive(busy.cli);
  fake_time_passes(300000, 5);
  EXPECT_EQ(busy.cli->local_port, 30012);
  EXPECT_FALSE(log_->has("change local port"));
  // 0 s, then every 30 s up to 300 s, each repeated 20 ms later but the last.
  EXPECT_EQ(server.drain().size(), 21u);
}

TEST_F(CliSend, NetworkCheckIsEchoedOnce) {
  UdpPeer server;
  Channel ch(5, 0, 2);
  ch.serve_to(server);
  Bytes check(512);
  for (int i = 0; i < 8; i++) check[32 + i] = static_cast<uint8_t>(0xB0 + i);

  network_checking(ch.cli, 0xFFFFFFFEu, check.data());
  std::vector<Bytes> got = server.drain();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 40u);
  Sent s = parse_sent(got[0]);
  EXPECT_EQ(s.type, MSG_NET_CHECK);
  EXPECT_EQ(s.id, 2005u);
  EXPECT_EQ(s.seq, 0xFFFFFFFEu);
  EXPECT_EQ(s.body, Bytes(check.begin() + 32, check.begin() + 40));
  EXPECT_EQ(Bytes(got[0].begin() + 16, got[0].end() - 8), digest_of("123-2"
                                                                    "7d5"));
  EXPECT_EQ(ch.cli->rsmsg_list->count, 0);
  fake_time_passes(100);
  EXPECT_TRUE(server.drain().empty());
}

TEST_F(CliSend, FullBatchIsOne512ByteMessage) {
  UdpPeer server;
  Channel ch(5);
  ch.serve_to(server);
  ch.cli->seq = 0xFFFFFFFFu;
  Bytes batch(480);
  for (int i = 0; i < 480; i++) batch[i] = static_cast<uint8_t>(i * 7);
  memcpy(ch.cli->net_buf, batch.data(), batch.size());
  ch.cli->net_len = 480;
  timer_start(ch.cli->net_write_timer, -1);

  fake_time_passes(100);
  std::vector<Bytes> got = server.drain();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 512u);
  Sent s = parse_sent(got[0]);
  EXPECT_EQ(s.seq, 0xFFFFFFFFu);
  EXPECT_EQ(s.body, batch);
  EXPECT_EQ(Bytes(got[0].begin() + 16, got[0].begin() + 32), digest_of("123-1"
                                                                       "5"));
  EXPECT_EQ(ch.cli->seq, 0u);  // wraps
  EXPECT_EQ(ch.cli->net_len, 0);
  EXPECT_EQ(Bytes(ch.cli->net_buf, ch.cli->net_buf + 480), Bytes(480, 0));
  fake_time_passes(20);
  EXPECT_EQ(server.drain(), got);
}

TEST_F(CliSend, TraceLineSelectionAndForm) {
  Channel three(3, 0, 1), four(4, 0, 1);
  const uint8_t bytes[] = {0xA0, 0xA4};
  fake_clock_set(1700000123, 42);
  struct Case {
    int level;
    bool three_prints, four_prints;
  } cases[] = {{0, false, false}, {3, true, false},  {128, false, false},
               {129, true, true}, {200, true, true}, {-1, false, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level);
    trace_level = c.level;
    testing::internal::CaptureStdout();
    cli_trace_simdata(three.cli, bytes, 2, 17, "net send");
    std::string out3 = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    cli_trace_simdata(four.cli, bytes, 2, 0xFFFFFFFEu, "net recv");
    std::string out4 = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out3, c.three_prints
                        ? "channel1003 seq=17 timestamp=1700000123.42 net send SIMDATA=a0a4\n"
                        : "");
    EXPECT_EQ(out4, c.four_prints
                        ? "channel1004 seq=-2 timestamp=1700000123.42 net recv SIMDATA=a0a4\n"
                        : "");
  }
}

TEST_F(CliSend, TcpWithoutConnectionSendsNothingButUsesTheNumber) {
  Channel ch(9, 1);
  ch.card_in();
  uint8_t b[] = {0x90, 0x00};
  send_uart_msg(ch.cli, b, 2);
  EXPECT_EQ(ch.cli->seq, 101u);
  keepAlive(ch.cli);
  // No connection: the reconnect sends the next keepalive.
  EXPECT_FALSE(timer_armed(ch.cli->keepalive_timer));
  EXPECT_FALSE(timer_armed(ch.cli->reconnect_timer));
  EXPECT_EQ(ch.cli->rsmsg_list->count, 0);
  EXPECT_FALSE(log_->has("send error"));
}

// A TCP connection over loopback: the channel's end and the server's end.
struct TcpPair {
  int client = -1, server = -1;
  // A small segment size makes the kernel queue a message piece by piece,
  // so that a send can stop inside one.
  explicit TcpPair(int server_rcvbuf = 0, int client_mss = 0) {
    struct sockaddr_in a = {};
    int lfd = tavtest::loopback_socket(SOCK_STREAM, &a);
    if (lfd < 0) return;
    // Before listen, so that the accepted end has it.
    if (server_rcvbuf > 0)
      setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &server_rcvbuf, sizeof server_rcvbuf);
    if (listen(lfd, 1) != 0) {
      close(lfd);
      return;
    }
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client_mss > 0) setsockopt(client, IPPROTO_TCP, TCP_MAXSEG, &client_mss, sizeof client_mss);
    if (connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
      server = accept(lfd, nullptr, nullptr);
    close(lfd);
  }
  ~TcpPair() {
    if (server >= 0) close(server);
  }
};

TEST_F(CliSend, DeadTcpPeerRaisesSigpipeWhichIsLoggedAndSurvived) {
  signal(SIGPIPE, sigio_handler);
  Channel ch(13, 1);
  ch.card_in();
  TcpPair pair;
  ASSERT_GE(pair.server, 0);
  ch.cli->fd = pair.client;
  close(pair.server);
  pair.server = -1;

  sim_state_report(ch.cli, MSG_SIM_ON);  // reaches a closed peer: answered by a reset
  ASSERT_EQ(ch.cli->fd, pair.client);
  struct pollfd wait_reset = {pair.client, POLLIN, 0};
  poll(&wait_reset, 1, 1000);
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(pair.client, SOL_SOCKET, SO_ERROR, &err, &len);  // the reset is taken in

  keepAlive(ch.cli);
  EXPECT_EQ(log_->count("SIGPIPE!"), 1);
  EXPECT_EQ(log_->count("id:13,send error:Broken pipe"), 1);
  EXPECT_EQ(ch.cli->fd, -1);
  EXPECT_EQ(timer_ms_left(ch.cli->reconnect_timer), 10000);
  signal(SIGPIPE, SIG_DFL);
}

TEST_F(CliSend, SilenceDropsATcpConnectionAndRetries10sLater) {
  Channel ch(16, 1);
  TcpPair pair;
  ASSERT_GE(pair.server, 0);
  ch.cli->fd = pair.client;
  app_watch(pair.client, POLLIN, ch.cli, cli_tcp_callback);
  timer_start(ch.cli->port_timer, -1);

  fake_time_passes(122000);
  EXPECT_EQ(log_->count("cli16 change local port"), 1);
  EXPECT_EQ(ch.cli->fd, -1);
  EXPECT_EQ(app_unwatch(pair.client, ch.cli, cli_tcp_callback), -1);  // no longer watched
  EXPECT_EQ(timer_ms_left(ch.cli->reconnect_timer), 10000);
  uint8_t byte;
  EXPECT_EQ(recv(pair.server, &byte, 1, 0), 0);  // the server sees the end of the stream

  // While a new connection is being made there is nothing to drop.
  ch.cli->connecting = 1;
  timer_stop(ch.cli->reconnect_timer);
  cli_change_local_port(ch.cli);
  EXPECT_FALSE(timer_armed(ch.cli->reconnect_timer));
  ch.cli->connecting = 0;
}

// Frames that carry their own number in the body, so that the reader can
// tell a cut frame from a whole one.
TEST_F(CliSend, ShortTcpSendNeverLeavesHalfAMessage) {
  Channel ch(14, 1);
  TcpPair pair(2048, 100);
  ASSERT_GE(pair.server, 0);
  int small = 2048;
  setsockopt(pair.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ch.cli->fd = pair.client;

  // The server reads slowly for a while, then stops for 400 ms (the channel
  // must give up), then takes whatever reached it.
  Bytes stream;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    uint8_t buf[700];
    while (std::chrono::steady_clock::now() < until) {
      ssize_t n = recv(pair.server, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) stream.insert(stream.end(), buf, buf + n);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    for (;;) {
      ssize_t n = recv(pair.server, buf, sizeof buf, 0);
      if (n <= 0) break;
      stream.insert(stream.end(), buf, buf + n);
    }
  });

  Bytes body(480);
  uint32_t sent = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ch.cli->fd >= 0 && std::chrono::steady_clock::now() < give_up) {
    put_le32(body.data(), sent++);
    send_uart_msg(ch.cli, body.data(), 480);
  }
  EXPECT_EQ(ch.cli->fd, -1);  // the link was dropped once the server stopped
  EXPECT_EQ(log_->count("id:14,send error:"), 1);
  reader.join();

  ASSERT_EQ(stream.size() % 512, 0u) << "a cut message is on the stream";
  ASSERT_GT(stream.size(), 0u);
  for (size_t off = 0, n = 0; off < stream.size(); off += 512, n++) {
    Sent s = parse_sent(Bytes(stream.begin() + off, stream.begin() + off + 512));
    ASSERT_EQ(s.magic, FRAME_MAGIC) << "message " << n;
    ASSERT_EQ(get_le32(s.body.data()), n) << "message " << n;
  }
}

// A port change on a process that can open no descriptor any more. The
// death test forks (no re-exec: the cross builds run under an emulator), so
// this test starts no thread.
void change_port_without_descriptors() {
  timer_queue_reset();
  Channel ch(15);
  struct rlimit none = {};
  setrlimit(RLIMIT_NOFILE, &none);
  cli_change_local_port(ch.cli);
}

TEST(CliPortChange, NewSocketFailureEndsTheProcessWithStatus1) {
  EXPECT_EXIT(change_port_without_descriptors(), testing::ExitedWithCode(1),
              "listen sock failed!: Too many open files");
}

}  // namespace
