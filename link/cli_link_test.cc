#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <string>

#include "link/cli_net_fixture.h"
#include "runtime/skip_testutil.h"

namespace linktest {
namespace {

class LinkTest : public NetTest {};

// Port of the far end of a connected socket. Asked of the accepted side, it tells which local port
// the channel really bound, independently of what local_port claims.
uint16_t peer_port_of(int fd) {
  struct sockaddr_in a = {};
  socklen_t len = sizeof a;
  getpeername(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

// Counts the open descriptors below 1024: F_GETFD fails on a number that is not open. The total
// includes those of the test process itself, so only the difference between two counts means
// something.
int open_descriptors() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  return n;
}

TEST_F(LinkTest, UdpChannelIsCreatedOnItsPortWithoutLoggingTheKey) {
  Cli *cli = create(1, "127.0.0.1", 0);
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->local_port, 30001);
  EXPECT_EQ(port_of(cli->fd), 30001);
  EXPECT_EQ(cli->id, 1);
  EXPECT_EQ(cli_table_find(1), cli);
  EXPECT_EQ(cli->uart->cli, cli);
  EXPECT_TRUE(log_.has("Creating cli1 local_port=30001"));
  EXPECT_TRUE(log_.has("cli1 channel id 1"));
  EXPECT_FALSE(log_.has("k3y"));
  // The reset sequence has started; nothing is armed that the server arms.
  EXPECT_TRUE(timer_armed(cli->sim_power_on_timer));
  EXPECT_FALSE(timer_armed(cli->port_timer));
  EXPECT_FALSE(timer_armed(cli->reconnect_timer));

  // Configured id 7 on channel 3 comes out as id 7003. The record is made by a direct call to
  // cli_create, so the test enters it in both lists by hand.
  Cli *second = cli_create(make_uart(3), 3, "127.0.0.1", 7, "k3y", 0);
  ASSERT_NE(second, nullptr);
  made_.push_back(second);
  kept_clis().push_back(second);
  EXPECT_EQ(second->id, 7003);
}

TEST_F(LinkTest, ServerPortFromTheTextAndTheKey) {
  struct Case {
    const char *server;
    int net_type;
    const char *key;
    const char *logged;
    uint16_t port;
  };
  // The default port is 56011 for UDP and 56012 for TCP, and a key adds 200 to whichever port was
  // chosen, so 8080 becomes 8280. The text is read with base 0: 0x1F90 is 8080, 010 is octal 8,
  // and 99x stops at the x. 70000 is logged whole, but only its low 16 bits reach the address:
  // 70000 - 65536 = 4464.
  const Case cases[] = {
      {"127.0.0.1", 0, nullptr, "server ip: 127.0.0.1:56011", 56011},
      {"127.0.0.1", 1, nullptr, "server ip: 127.0.0.1:56012", 56012},
      {"127.0.0.1", 0, "r", "server ip: 127.0.0.1:56211", 56211},
      {"127.0.0.1", 1, "r", "server ip: 127.0.0.1:56212", 56212},
      {"127.0.0.1:0x1F90", 0, nullptr, "server ip: 127.0.0.1:8080", 8080},
      {"127.0.0.1:0x1F90", 1, "r", "server ip: 127.0.0.1:8280", 8280},
      {"127.0.0.1:010", 0, nullptr, "server ip: 127.0.0.1:8", 8},
      {"127.0.0.1:70000", 0, nullptr, "server ip: 127.0.0.1:70000", 4464},
      {"localhost:99x", 1, nullptr, "server ip: 127.0.0.1:99", 99},
  };
  Cli *cli = create(2, "127.0.0.1", 0);
  ASSERT_NE(cli, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.server);
    // rc4_key must be null or a heap string here, as each round frees the one before. fixed_server
    // only asks whether it is set, so its text does not matter. The last case has no key and
    // leaves the pointer null.
    free(rc4_key);
    rc4_key = c.key != nullptr ? strdup(c.key) : nullptr;
    // Cleared so that the address and port checked below can only come from this call, not from
    // the previous case.
    memset(&cli->server_addr, 0, sizeof cli->server_addr);
    log_.clear();
    fixed_server(cli, c.server, c.net_type);
    // The newline ends the number: without it, a logged port 8080 would also satisfy the case that
    // expects 8.
    EXPECT_TRUE(log_.has(std::string(c.logged) + "\n")) << log_.text();
    EXPECT_EQ(ntohs(cli->server_addr.sin_port), c.port);
    EXPECT_EQ(cli->server_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(cli->server_addr_len, sizeof(struct sockaddr_in));
  }
}

TEST_F(LinkTest, EtcHostsLookups) {
  std::string lines;
  for (int i = 1; i <= 10; ++i)
    lines += "10.0.0." + std::to_string(i) + " host" + std::to_string(i) + "\n";
  lines += "10.0.0.11 eleventh\n";
  // Three lines precede host1, so host7 stands on the 10th line and host8 on the 11th. The lines
  // skipped for an oversized word still count towards the ten. 96 and 46 characters are exactly
  // the buffer sizes, which leaves no room for the terminator, so these are the shortest words
  // that fail.
  root_.write_file("etc/hosts", std::string("10.9.8.7 primary secondary\n") + "10.1.1.1 " +
                                    std::string(96, 'n') + "\n" + std::string(46, '1') +
                                    " longaddr\n" + lines);
  struct Case {
    const char *host;
    int result;
    const char *addr;
  };
  const Case cases[] = {
      {"primary", 0, "10.9.8.7"}, {"secondary", -1, ""},  // aliases are not compared
      {"longaddr", -1, ""},  // a word too long for its buffer: the line is skipped
      {"host7", 0, "10.0.0.7"},   {"host8", -1, ""},  // the 11th line: past the 10 read
      {"eleventh", -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    char out[46] = {};
    // A failed lookup must also leave out untouched, since local_hosts writes it only on a match;
    // hence the empty address expected with -1.
    EXPECT_EQ(local_hosts(c.host, out), c.result);
    EXPECT_STREQ(out, c.addr);
  }
  char out[46] = {};
  EXPECT_TRUE(server_lookup("primary", out));
  EXPECT_STREQ(out, "10.9.8.7");
  EXPECT_TRUE(server_lookup("127.0.0.2", out));  // not in the file: the resolver
  EXPECT_STREQ(out, "127.0.0.2");

  // A missing file is logged and reported like a name not found, so server_lookup would go on to
  // the resolver.
  unlink(root_.at("etc/hosts").c_str());
  log_.clear();
  EXPECT_EQ(local_hosts("primary", out), -1);
  EXPECT_TRUE(log_.has("SYSERROR: local_hosts()"));
}

TEST_F(LinkTest, NameWithOnlyAnIpv6AddressLeavesTheServerAddressAndSendsNothing) {
  Cli *cli = udp_channel(4);
  ASSERT_NE(cli, nullptr);
  const struct sockaddr_in before = cli->server_addr;
  // With a card present and powered a keepalive would be due, so its absence below shows that
  // fixed_server returned early. The address is logged before it is parsed, which is why the log
  // line appears even though nothing is stored.
  cli->sim_insert = 1;
  cli->sim_pw = 1;
  log_.clear();
  fixed_server(cli, "v6only", 0);
  EXPECT_TRUE(log_.has("server ip: ::1:56011"));
  EXPECT_EQ(memcmp(&before, &cli->server_addr, sizeof before), 0);
  EXPECT_FALSE(log_.has("sim_insert="));  // no keepalive
  EXPECT_TRUE(drain(server_).empty());
}

TEST_F(LinkTest, TcpChannelConnectsFromTheNextPortAndSendsOnlyWhenConnected) {
  Cli *cli = tcp_channel(5);
  ASSERT_NE(cli, nullptr);
  ASSERT_GE(peer_, 0);
  EXPECT_GE(cli->fd, 0);
  // Creation binds 30005, but cli_reconnect closes that socket and moves on to the next port
  // before the first connect, so the connection comes from 30205.
  EXPECT_EQ(cli->local_port, 30205);
  EXPECT_EQ(peer_port_of(peer_), 30205);
  std::string text = log_.text();
  size_t before = text.find("Creating cli5 local_port=30005");
  size_t attempt = text.find("id:5, fd:");
  size_t after = text.find("id:5, after connect");
  ASSERT_NE(before, std::string::npos);
  ASSERT_NE(attempt, std::string::npos);
  ASSERT_NE(after, std::string::npos);
  EXPECT_LT(before, attempt);
  EXPECT_LT(attempt, after);
  EXPECT_NE(text.find("port:30205 before connect", attempt), std::string::npos);
  // Both lines are the reconnect's own, whoever completed the attempt.
  EXPECT_EQ(log_.count("  cli_reconnect(): cli_link.cc: "), 2) << text;

  // Connected: a keepalive goes out on the connection.
  cli->sim_insert = 1;
  cli->sim_pw = 1;
  keepAlive(cli);
  std::vector<Bytes> got = drain(peer_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 32u);
  // The message type is a little-endian 16-bit field at offset 8, so this is its low byte.
  EXPECT_EQ(got[0][8], MSG_KEEPALIVE);
}

// A dead connection lasts a bounded time: the kernel gives up on data
// unacknowledged for 60 s, and retransmits at least every second.
TEST_F(LinkTest, ConnectionIsBoundedByUserTimeoutAndCappedBackOff) {
  listener_ = keep(loopback_socket(SOCK_STREAM));
  listen(listener_, 4);
  Cli *cli = create(4, "127.0.0.1:" + std::to_string(port_of(listener_)), 1);
  ASSERT_NE(cli, nullptr);
  for (int i = 0; i < 50 && cli->fd < 0; ++i) app_poll_once(100);
  ASSERT_GE(cli->fd, 0);
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(cli->fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &v, &len), 0);
  EXPECT_EQ(v, 60000);
  constexpr int RTO_MAX_MS = 44;  // the kernel's TCP_RTO_MAX_MS, from 6.15
  len = sizeof v;
  if (getsockopt(cli->fd, IPPROTO_TCP, RTO_MAX_MS, &v, &len) == 0) {
    EXPECT_EQ(v, 1000);
  }
}

TEST_F(LinkTest, LossNoticedWhileConnectingIsAnsweredByTheAttemptUnderWay) {
  listener_ = keep(loopback_socket(SOCK_STREAM));
  listen(listener_, 4);
  Cli *cli = create(9, "127.0.0.1:" + std::to_string(port_of(listener_)), 1);
  ASSERT_NE(cli, nullptr);
  if (cli->connecting == 0) TAV_SKIP("the loopback connect completed at once");
  cli_change_local_port(cli);  // silence: the link is to be rebuilt
  for (int i = 0; i < 50 && cli->fd < 0; ++i) app_poll_once(100);
  ASSERT_GE(cli->fd, 0);
  EXPECT_FALSE(timer_armed(cli->reconnect_timer));
  struct pollfd p = {listener_, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  int peer = keep(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(peer, 0);
  // Well past the reconnect's delay: the one connection stays up.
  int fd = cli->fd;
  fake_time_passes(25000, 100);
  app_poll_once(0);
  EXPECT_EQ(cli->fd, fd);
  EXPECT_EQ(log_.count("before connect"), 1);
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a second connection";
  char byte;
  EXPECT_NE(recv(peer, &byte, 1, MSG_DONTWAIT | MSG_PEEK), 0) << "the connection was closed";
}

TEST_F(LinkTest, RefusedConnectIsRetried10sLaterFromTheNextPort) {
  int closed = loopback_socket(SOCK_STREAM);  // bound, never listening
  uint16_t port = port_of(closed);
  Cli *cli = create(6, "127.0.0.1:" + std::to_string(port), 1);
  ASSERT_NE(cli, nullptr);
  // The refusal comes from the kernel, so the loop is polled in real time. The fake clock stands
  // still meanwhile, and the retry timer therefore still shows its full 10000 ms.
  for (int i = 0; i < 20 && cli->connecting != 0; ++i) app_poll_once(100);
  std::string line =
      "cli:6, cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused";
  EXPECT_EQ(log_.count(line), 1) << log_.text();
  EXPECT_EQ(cli->fd, -1);
  EXPECT_EQ(cli->local_port, 30206);
  EXPECT_EQ(timer_ms_left(cli->reconnect_timer), 10000);
  EXPECT_LT(log_.text().find("id:6, fd:"), log_.text().find(line));
  EXPECT_EQ(log_.count("  cli_reconnect(): cli_link.cc: "), 2) << log_.text();
  EXPECT_FALSE(log_.has("dispatch_sock_events"))
      << log_.text();  // the connect's handler took the error

  // Stops 10 ms short of the period to show that the retry does not come early; the remaining 10
  // ms set it off, from port 30206 + 200 = 30406.
  fake_time_passes(9990, 10);
  EXPECT_EQ(log_.count("before connect"), 1);
  fake_time_passes(10, 10);
  EXPECT_TRUE(log_.has("port:30406 before connect"));
  for (int i = 0; i < 20 && cli->connecting != 0; ++i) app_poll_once(100);
  EXPECT_EQ(log_.count(line), 2);
  EXPECT_FALSE(log_.has("dispatch_sock_events")) << log_.text();
  EXPECT_EQ(timer_ms_left(cli->reconnect_timer), 10000);
  close(closed);
}

// A server whose listen queue is full never answers the handshake: every
// TCP channel of the board waits on it, and the loop goes on serving.
TEST_F(LinkTest, UnansweredConnectsHoldNothingUpAndFailAfter10s) {
  int full = keep(loopback_socket(SOCK_STREAM));
  // On Linux a backlog of 0 still admits one connection. The filler takes that place and nobody
  // accepts it, so later handshakes get no answer.
  ASSERT_EQ(listen(full, 0), 0);
  uint16_t port = port_of(full);
  int filler = keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in to = loopback(port);
  ASSERT_EQ(connect(filler, reinterpret_cast<struct sockaddr *>(&to), sizeof to), 0);

  Cli *udp = udp_channel(1);
  ASSERT_NE(udp, nullptr);
  std::vector<Cli *> tcp;
  for (int index = 2; index <= CLI_MAX; ++index) {
    Cli *cli = create(index, "127.0.0.1:" + std::to_string(port), 1);
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(cli->connecting, 1);
    EXPECT_EQ(cli->fd, -1);
    tcp.push_back(cli);
  }

  // The card byte must reach the ring while all the TCP attempts are pending, which it could not
  // if a connect blocked the loop.
  udp_send(frame(MSG_SIM_DATA, 1, {0xA0}));
  EXPECT_EQ(ring_count(&udp->sim_ring), 1);

  // Nothing is sent while the connection is not up.
  Cli *cli = tcp[5];
  // The TCP channels start at index 2, so tcp[5] is channel 7, the one named in the log check
  // below.
  cli->sim_insert = 1;
  cli->sim_pw = 1;
  keepAlive(cli);
  sim_state_report(cli, MSG_SIM_ON);
  EXPECT_FALSE(log_.has("send error"));

  fake_time_passes(9999, 100);
  EXPECT_EQ(cli->connecting, 1);
  EXPECT_FALSE(log_.has("cannot connect"));
  fake_time_passes(1);
  // One line for each TCP channel, 2 to CLI_MAX. The error text comes from cli_connect_timeout,
  // which sets ETIMEDOUT itself because the kernel has reported nothing yet.
  EXPECT_EQ(log_.count(":" + std::to_string(port) + ": Connection timed out"), CLI_MAX - 1);
  EXPECT_TRUE(log_.has("cli:7, cannot connect to 127.0.0.1:" + std::to_string(port) +
                       ": Connection timed out"));
  for (Cli *c : tcp) {
    EXPECT_EQ(c->connecting, 0);
    EXPECT_EQ(c->fd, -1);
    EXPECT_EQ(timer_ms_left(c->reconnect_timer), 10000);
  }
}

// Every way an attempt ends (dropped for a new one, timed out, refused, a
// failed bind) closes its socket; a channel between attempts holds none.
TEST_F(LinkTest, EndedAttemptsLeaveNoDescriptorBehind) {
  int full = keep(loopback_socket(SOCK_STREAM));
  ASSERT_EQ(listen(full, 0), 0);
  int filler = keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in to = loopback(port_of(full));
  ASSERT_EQ(connect(filler, reinterpret_cast<struct sockaddr *>(&to), sizeof to), 0);
  int closed = keep(loopback_socket(SOCK_STREAM));  // bound, never listening
  int busy = keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  read_gpio(GPIO_BANK1 | 1);  // the test's GPIO controller takes its connection
  // The helper sockets, busy included, are opened before this count, so later differences come
  // from the channel alone.
  int before = open_descriptors();

  Cli *cli = create(8, "127.0.0.1:" + std::to_string(port_of(full)), 1);
  ASSERT_NE(cli, nullptr);
  ASSERT_EQ(cli->connecting, 1);
  for (int i = 0; i < 3; ++i) cli_reconnect(cli);  // each drops the attempt under way
  // Only the latest attempt holds a socket: cli_reconnect closes the pending one before it binds
  // the next, and the socket bound at creation went the same way.
  EXPECT_EQ(open_descriptors(), before + 1);
  fake_time_passes(10000, 100);  // timed out; the retry is armed
  EXPECT_EQ(cli->connecting, 0);
  EXPECT_EQ(open_descriptors(), before);

  // The record holds its server text on the heap, and cli_reconnect resolves it anew on each
  // attempt, so the retry already armed goes to the refusing port.
  free(cli->server);
  cli->server = strdup(("127.0.0.1:" + std::to_string(port_of(closed))).c_str());
  fake_time_passes(10000, 100);
  for (int i = 0; i < 20 && cli->connecting != 0; ++i) app_poll_once(100);
  EXPECT_TRUE(log_.has("Connection refused"));
  EXPECT_EQ(open_descriptors(), before);

  // The next local port is taken: the bind fails.
  struct sockaddr_in taken = {};
  taken.sin_family = AF_INET;
  // Relies on cli_next_local_port giving the same port again when the retry calls it.
  taken.sin_port = htons(static_cast<uint16_t>(cli_next_local_port(cli)));
  int one = 1;
  setsockopt(busy, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(bind(busy, reinterpret_cast<struct sockaddr *>(&taken), sizeof taken), 0);
  // On Linux a listening socket keeps its port even from a binder that sets SO_REUSEADDR, so
  // listening makes the conflict certain.
  ASSERT_EQ(listen(busy, 1), 0);
  log_.clear();
  fake_time_passes(10000, 100);
  EXPECT_TRUE(log_.has("tcp sock failed!: Address already in use"));
  EXPECT_EQ(cli->fd, -1);
  // cli_reconnect gets only a negative result from the failed bind and has nothing to close, so
  // the bind helper must have closed its own socket.
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace linktest
