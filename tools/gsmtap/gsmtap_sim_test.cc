#include "tools/gsmtap/gsmtap_sim.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tav_trace {
namespace {

// A UDP socket on loopback; port 0 picks a free one.
int bind_udp(uint16_t port, uint16_t *got) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *got = ntohs(a.sin_port);
  return fd;
}

Bytes receive(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 2000) != 1) return {};
  uint8_t buf[600];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? Bytes(buf, buf + n) : Bytes{};
}

const Bytes SELECT_7F20 = {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x20};
const Bytes SELECT_ANSWER = {0xA4, 0x9F, 0x16};
const Bytes STATUS_CMD = {0xA0, 0xF2, 0x00, 0x00, 0x00};
const Bytes STATUS_ANSWER = {0x90, 0x00};

TEST(GsmtapSim, SendsOneSimMessagePerExchangeWithSlotAndChannel) {
  uint16_t port = 0;
  int rx = bind_udp(0, &port);
  ASSERT_GE(rx, 0);
  GsmtapSim g;
  std::string err;
  ASSERT_TRUE(g.open("127.0.0.1", &err, port)) << err;
  g.to_card(2007, SELECT_7F20.data(), SELECT_7F20.size());
  g.from_card(2007, SELECT_ANSWER.data(), SELECT_ANSWER.size());
  g.to_card(2007, STATUS_CMD.data(), STATUS_CMD.size());  // lets the 9F 16 answer out
  Bytes m = receive(rx);
  ASSERT_EQ(m.size(), 16u + 9u);
  EXPECT_EQ(m[0], 2);                                               // version
  EXPECT_EQ(m[1], 4);                                               // header length in 32-bit words
  EXPECT_EQ(m[2], 0x04);                                            // SIM
  EXPECT_EQ(m[3], 7);                                               // timeslot: the slot
  EXPECT_EQ((m[8] << 24 | m[9] << 16 | m[10] << 8 | m[11]), 2007);  // frame number: the channel
  EXPECT_EQ(m[12], 0x00);                                           // APDU
  EXPECT_EQ(Bytes(m.begin() + 16, m.end()),
            (Bytes{0xA0, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x20, 0x9F, 0x16}));
  close(rx);
}

TEST(GsmtapSim, KeepsSendingAfterNobodyListened) {
  // The first message finds no listener and comes back refused; the next,
  // sent once a listener is there, must still go out.
  uint16_t port = 0;
  int probe = bind_udp(0, &port);
  ASSERT_GE(probe, 0);
  close(probe);
  GsmtapSim g;
  std::string err;
  ASSERT_TRUE(g.open("127.0.0.1", &err, port)) << err;
  g.to_card(1, STATUS_CMD.data(), STATUS_CMD.size());
  g.from_card(1, STATUS_ANSWER.data(), STATUS_ANSWER.size());
  // The refusal is pending on the socket once it has come back.
  pollfd refused{g.socket_fd(), 0, 0};
  ASSERT_EQ(poll(&refused, 1, 2000), 1);
  ASSERT_TRUE(refused.revents & POLLERR);
  int rx = bind_udp(port, &port);
  ASSERT_GE(rx, 0);
  g.to_card(1, STATUS_CMD.data(), STATUS_CMD.size());
  g.from_card(1, STATUS_ANSWER.data(), STATUS_ANSWER.size());
  EXPECT_EQ(receive(rx).size(), 16u + 7u);
  close(rx);
}

TEST(GsmtapSim, RefusesAHostItCannotResolve) {
  GsmtapSim g;
  std::string err;
  EXPECT_FALSE(g.open("no-such-host.invalid", &err));
  EXPECT_NE(err.find("no-such-host.invalid"), std::string::npos);
}

}  // namespace
}  // namespace tav_trace
