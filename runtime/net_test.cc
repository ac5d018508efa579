#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "runtime/log_testutil.h"
#include "runtime/net.h"
#include "runtime/sockaddr.h"
#include "runtime/skip_testutil.h"

namespace {

// parse_addr takes the destination length by pointer, so the constant needs an address; 16 is the
// size of sockaddr_in.
const socklen_t LEN16 = 16;

TEST(ParseAddr, AcceptedForms) {
  const struct {
    const char *text;
    const char *addr;
    int port;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", 0},
      {"127.0.0.1:56011", "127.0.0.1", 56011},
      {" \t127.0.0.1:56011", "127.0.0.1", 56011},
      {"127.000.0.01", "127.0.0.1", 0},  // leading zeros are decimal
      {"127.0.0.1 and more words", "127.0.0.1", 0},
      {"127.0.0.1:80x", "127.0.0.1", 80},
      {"127.0.0.1.5", "127.0.0.1", 0},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"255.255.255.255:65535", "255.255.255.255", 65535},
      {"10.+1.2.3", "10.1.2.3", 0},  // strtol takes a sign
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    struct sockaddr_in out;
    // The marker fill means that a zero port or zero padding can only come from parse_addr writing
    // it.
    memset(&out, 0xAB, sizeof out);
    ASSERT_EQ(parse_addr(c.text, reinterpret_cast<struct sockaddr *>(&out), &LEN16), 0);
    EXPECT_EQ(out.sin_family, AF_INET);
    EXPECT_EQ(ntohs(out.sin_port), c.port);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &out.sin_addr, text, sizeof text), c.addr);
    for (unsigned char pad : out.sin_zero) EXPECT_EQ(pad, 0);
  }
  // Address bytes in text order, whatever the host's byte order.
  struct sockaddr_in out;
  // Port 258 is 0x0102, so in network order its bytes are 1 then 2, at offsets 2 and 3 after the
  // family. The address follows at offsets 4 to 7.
  ASSERT_EQ(parse_addr("1.2.3.4:258", reinterpret_cast<struct sockaddr *>(&out), &LEN16), 0);
  const unsigned char *raw = reinterpret_cast<const unsigned char *>(&out);
  EXPECT_EQ(raw[2], 1);
  EXPECT_EQ(raw[3], 2);
  EXPECT_EQ(raw[4], 1);
  EXPECT_EQ(raw[7], 4);
}

TEST(ParseAddr, MalformedTextIsRefusedAndNothingWritten) {
  const char *bad[] = {
      "127.0.0.256",
      "127.0.0",
      "127..0.1",
      "127.0.0.1:",
      "127.0.0.1:65536",
      "",
      "   ",
      "a.b.c.d",
      "-1.0.0.1",
      "127.0.0.1:-1",
      "127 .0.0.1",
      "127.0.0.x",
      "1.2.3.4:port",
      "99999999999999999999.0.0.1",
  };
  for (const char *text : bad) {
    SCOPED_TRACE(text);
    // Four bytes longer than the address, so a write past its end would be noticed too.
    unsigned char out[20];
    memset(out, 0xAB, sizeof out);
    EXPECT_EQ(parse_addr(text, reinterpret_cast<struct sockaddr *>(out), &LEN16), -1);
    for (unsigned char byte : out) ASSERT_EQ(byte, 0xAB);
  }
}

TEST(ParseAddr, ShortDestinationIsRefused) {
  unsigned char out[16];
  memset(out, 0xAB, sizeof out);
  // One byte less than a sockaddr_in needs; the text itself is well formed, so only the length can
  // cause the refusal.
  const socklen_t len15 = 15;
  EXPECT_EQ(parse_addr("127.0.0.1:80", reinterpret_cast<struct sockaddr *>(out), &len15), -1);
  for (unsigned char byte : out) EXPECT_EQ(byte, 0xAB);
}

TEST(IsValidAddr, FamilyAndLength) {
  struct sockaddr_in in4 = {};
  in4.sin_family = AF_INET;
  struct sockaddr_un un = {};
  un.sun_family = AF_UNIX;
  LogCapture log;
  // Length 0 is accepted, and so is one longer than the structure.
  EXPECT_EQ(is_valid_addr(reinterpret_cast<struct sockaddr *>(&in4), 0), 1);
  EXPECT_EQ(is_valid_addr(reinterpret_cast<struct sockaddr *>(&in4), 16), 1);
  EXPECT_EQ(is_valid_addr(reinterpret_cast<struct sockaddr *>(&in4), 200), 1);
  EXPECT_EQ(is_valid_addr(reinterpret_cast<struct sockaddr *>(&un), sizeof un), 0);
  // The wrong family is refused silently, while the short length below logs one line.
  EXPECT_EQ(log.take(), "");
  EXPECT_EQ(is_valid_addr(reinterpret_cast<struct sockaddr *>(&in4), 1), 0);
  EXPECT_EQ(log.lines().size(), 1u);
}

int bound_port(int fd) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  // getsockname reports the port the kernel actually assigned, which matters when the bind asked
  // for port 0.
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

bool reuse_set(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, &len) == 0 && on != 0;
}

int sock_type(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
  return type;
}

TEST(SocketInit, OnlyTheLowSixteenBitsOfThePortCount) {
  LogCapture log;
  int fd = socket_init(95537);
  if (fd < 0 && log.take().find(strerror(EADDRINUSE)) != std::string::npos)
    TAV_SKIP("port 30001 is in use by another program");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(bound_port(fd), 30001);
  EXPECT_EQ(sock_type(fd), SOCK_DGRAM);
  EXPECT_TRUE(reuse_set(fd));
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
  EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
  close(fd);
}

TEST(TcpBind, NewSocketBoundAndUnconnected) {
  // Port 0 lets the kernel pick a free one, so the test cannot clash with other programs.
  struct sockaddr_in a = any_addr(0);
  int fd = tcp_bind(-1, reinterpret_cast<struct sockaddr *>(&a), 16);
  ASSERT_GE(fd, 0);
  EXPECT_GT(bound_port(fd), 0);
  EXPECT_EQ(sock_type(fd), SOCK_STREAM);
  EXPECT_TRUE(reuse_set(fd));
  struct sockaddr_in peer;
  socklen_t len = sizeof peer;
  // getpeername fails on a socket that has no peer, which shows that tcp_bind did not connect it.
  EXPECT_EQ(getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &len), -1);
  close(fd);
}

// The descriptor number the next socket would get, to see that none leaked.
int next_fd() {
  // dup returns the lowest free number, and closing it at once leaves the table as it was. A
  // descriptor leaked between two calls would normally make the second result higher.
  int fd = dup(0);
  close(fd);
  return fd;
}

TEST(TcpBind, RefusedAddressesCreateNothing) {
  struct sockaddr_in a = any_addr(0);
  struct sockaddr_un un = {};
  un.sun_family = AF_UNIX;
  LogCapture log;
  int before = next_fd();
  // Length 15 is one short of a sockaddr_in, so is_valid_addr logs the failure and tcp_bind stops
  // before making a socket.
  EXPECT_EQ(tcp_bind(-1, reinterpret_cast<struct sockaddr *>(&a), 15), -1);
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 matches only at the start, which leaves the line number at the end of
  // the log line unchecked.
  EXPECT_EQ(lines[0].rfind("  FAILED: is_valid_addr(): sockaddr.cc: ", 0), 0u) << lines[0];
  EXPECT_EQ(tcp_bind(-1, reinterpret_cast<struct sockaddr *>(&un), sizeof un), -1);
  EXPECT_EQ(log.take(), "");
  EXPECT_EQ(next_fd(), before);
}

TEST(TcpBind, PassedDescriptorWhoseBindFailsStaysOpen) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_in a = any_addr(0);
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  LogCapture log;
  // A socket can be bound only once, so this bind fails whatever port is asked for.
  EXPECT_EQ(tcp_bind(fd, reinterpret_cast<struct sockaddr *>(&a), 16), -1);  // already bound
  std::string line = log.take();
  EXPECT_EQ(line.rfind("  SYSERROR: tcp_bind(): net.cc: ", 0), 0u) << line;
  // F_GETFD fails on a closed descriptor, so any other result shows that the caller's socket is
  // still open.
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  close(fd);
}

TEST(TcpBind, FailedBindOfANewSocketLeavesNoDescriptor) {
  struct sockaddr_in a = any_addr(0);
  int holder = tcp_bind(-1, reinterpret_cast<struct sockaddr *>(&a), 16);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(listen(holder, 1), 0);  // a listener blocks the port even for SO_REUSEADDR
  // Asks for the very port the listener holds, to make bind fail after tcp_bind has created its
  // socket.
  struct sockaddr_in same = any_addr(bound_port(holder));
  LogCapture log;
  // Taken after the holder and the log capture have opened their descriptors, so only what
  // tcp_bind opens can change it.
  int before = next_fd();
  EXPECT_EQ(tcp_bind(-1, reinterpret_cast<struct sockaddr *>(&same), 16), -1);
  EXPECT_NE(log.take().find(strerror(EADDRINUSE)), std::string::npos);
  EXPECT_EQ(next_fd(), before);
  close(holder);
}

}  // namespace
