// The GPIO controller behind dev/gpio: a SOCK_SEQPACKET socket, any number
// of clients, one 12-byte request packet and one 12-byte answer each.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/fd.h"

namespace tav_board {

class Lines;

// The packet codec, in one place: a request (u32le request number, 0 read
// or 1 write; u32le id; u8 value; three zero bytes) of n bytes gives its
// answer (i32le result, 0 or a negative errno; the request's id and value,
// the level in the value for a read). Another size or request number gets
// -EINVAL.
void gpio_answer(const uint8_t *req, size_t n, Lines &lines, uint8_t ans[12]);

class GpioServer {
 public:
  explicit GpioServer(Lines &lines) : lines_(lines) {}

  bool listen(const std::string &path);
  int listener() const { return listener_.get(); }
  // The clients' descriptors, in order, for the loop's poll.
  size_t clients() const { return clients_.size(); }
  int client(size_t i) const { return clients_[i].fd.get(); }

  void accept();
  // One request of client i; a client that hung up is dropped at the next
  // drop_closed().
  void on_client(size_t i);
  void drop_closed();
  // The pids of the clients still connected (the daemon, as a rule).
  std::vector<pid_t> peers() const;
  void close_all();

 private:
  struct Client {
    tools::Fd fd;
    pid_t pid = 0;  // of the process that connected
  };
  Lines &lines_;
  tools::Fd listener_;
  std::vector<Client> clients_;
};

}  // namespace tav_board
