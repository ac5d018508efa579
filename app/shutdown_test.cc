/*
 * Checks over real loopback connections that closing the links affects connected TCP channels
 * alone. Three TCP channels are connected and watched, one channel is UDP, and one TCP channel is
 * never connected. After the call the server ends must read the end of the stream, the watch table
 * must hold no descriptor, and the UDP socket must still be open. The watch and channel tables are
 * global, so the test resets them before it starts.
 */
#include "app/shutdown.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "link/cli.h"
#include "link/cli_testutil.h"
#include "runtime/app.h"
#include "runtime/root_testutil.h"

namespace {

using namespace tavtest;

// A connected loopback TCP pair: the channel's end and the server's end.
bool tcp_pair(int listener, int *client, int *server) {
  struct sockaddr_in a = {};
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<struct sockaddr *>(&a), &len);
  *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connecting before accepting works in one thread, because the kernel completes the handshake
  // for a listening socket.
  if (connect(*client, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0) return false;
  *server = accept(listener, nullptr, nullptr);
  return *server >= 0;
}

TEST(ChannelsCloseLinks, ClosesAndUnwatchesTcpLinksOnly) {
  TempRoot root;
  app_reset();
  cli_table_init();
  UdpSink sink;
  int listener = tavtest::loopback_socket(SOCK_STREAM);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(listen(listener, 8), 0);

  std::vector<Cli *> clis;
  std::vector<int> server_ends;
  for (int index : {2, 5, 9, 11}) {
    // Channel 11 is UDP, the others TCP.
    Cli *cli =
        test_cli_new(index, {.net_type = index == 11 ? 0 : NET_TYPE_TCP, .server = &sink.addr()});
    clis.push_back(cli);
    if (index == 11) continue;
    int server_end;
    ASSERT_TRUE(tcp_pair(listener, &cli->fd, &server_end));
    server_ends.push_back(server_end);
    app_watch(cli->fd, POLLIN, cli, cli_tcp_callback);
  }
  Cli *disconnected = test_cli_new(20, {.net_type = NET_TYPE_TCP, .server = &sink.addr()});
  clis.push_back(disconnected);
  // Entry 3 is channel 11, the UDP one; its descriptor is noted to compare it after the call.
  int udp_fd = clis[3]->fd;

  channels_close_links();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(clis[i]->fd, -1);
    char c;
    // A result of 0 is the orderly end of the stream; a reset would give -1.
    EXPECT_EQ(recv(server_ends[i], &c, 1, 0), 0) << "server end " << i << " sees the end";
    close(server_ends[i]);
  }
  // No TCP watch is left; the UDP channel keeps its socket.
  for (int i = 0; i < watch_table.count; i++) EXPECT_EQ(watch_table.polls[i].fd, -1);
  EXPECT_EQ(clis[3]->fd, udp_fd);
  EXPECT_EQ(fcntl(udp_fd, F_GETFD) >= 0, true);

  for (Cli *cli : clis) test_cli_free(cli);
  close(listener);
  app_reset();
}

}  // namespace
