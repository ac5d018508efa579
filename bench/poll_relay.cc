// The floor: the least a relay can do to move a card's traffic. One poll over
// every slot's UDP socket and SIM device; a datagram's body goes to the
// device, whatever the device answers goes back at once behind a bare header.
// No pacing, batching, digests or timers: what is left is the system calls.
//
// usage: poll_relay ROOT SLOTS
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
  if (argc != 3) return fprintf(stderr, "usage: poll_relay ROOT SLOTS\n"), 2;
  int slots = atoi(argv[2]);
  if (slots < 1 || slots > 128) return 2;
  pollfd fds[256];
  sockaddr_in peer[128] = {};
  for (int i = 0; i < slots; i++) {
    std::string dev = std::string(argv[1]) + "/dev/tav" + std::to_string(i + 1);
    fds[2 * i] = {socket(AF_INET, SOCK_DGRAM, 0), POLLIN, 0};
    fds[2 * i + 1] = {open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), POLLIN, 0};
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(30001 + i));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fds[2 * i + 1].fd < 0 ||
        bind(fds[2 * i].fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
      return perror(dev.c_str()), 1;
  }
  printf("poll_relay ready\n");
  fflush(stdout);
  uint8_t buf[600];
  for (;;) {
    if (poll(fds, static_cast<nfds_t>(2 * slots), -1) < 0) continue;
    for (int i = 0; i < slots; i++) {
      if (fds[2 * i].revents) {
        socklen_t len = sizeof peer[i];
        ssize_t n = recvfrom(fds[2 * i].fd, buf, sizeof buf, 0,
                             reinterpret_cast<sockaddr *>(&peer[i]), &len);
        if (n > 32 && write(fds[2 * i + 1].fd, buf + 32, static_cast<size_t>(n - 32)) < 0)
          perror("write");
      }
      if (fds[2 * i + 1].revents) {
        memset(buf, 0, 32);
        memcpy(buf, "\x78\x56\x21\x43", 4);
        ssize_t n = read(fds[2 * i + 1].fd, buf + 32, sizeof buf - 32);
        if (n > 0 && peer[i].sin_port)
          sendto(fds[2 * i].fd, buf, static_cast<size_t>(n + 32), 0,
                 reinterpret_cast<sockaddr *>(&peer[i]), sizeof peer[i]);
      }
    }
  }
}
