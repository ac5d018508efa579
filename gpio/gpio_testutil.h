// A GPIO controller for tests: serves the hosted GPIO socket (12-byte
// SOCK_SEQPACKET requests and answers, see gpio/gpio_packet.h) from a background
// thread, for any number of clients. It records every write (id, level) in
// order and answers reads from a per-id level map (1 for an id never set).
// It answers the board's ioctl transport as well: use_device() puts a
// character device node at the path, and each listener given to
// serve_ioctls (a child's, see gpio/gpio_device_testutil.h) has its ioctls
// on that node answered from the same state, one request each.
// All accessors are thread-safe, and each first serves every request already
// sent: a write posted without waiting for its answer is recorded by the
// time the next accessor looks, and one sent before a setting is answered
// under the setting before it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gpio/gpio_device_testutil.h"

class TestGpioController {
 public:
  using Write = std::pair<uint32_t, int>;  // (id, level)

  // Listens at path (any file there is replaced; a missing parent directory
  // is created). The empty path means platform_path(PlatformPath::Gpio) of
  // the current TAV_SIM_ROOT.
  explicit TestGpioController(std::string path = "");
  ~TestGpioController();
  TestGpioController(const TestGpioController &) = delete;
  TestGpioController &operator=(const TestGpioController &) = delete;

  const std::string &path() const { return path_; }
  bool ok() const { return listen_fd_ >= 0; }
  // Replaces the socket at path() with a character device node (the null
  // device's numbers; a symbolic link to /dev/null where no node can be
  // made or opened here). False when neither could be made.
  bool use_device();
  // Answers the ioctls of listener's process on the device from now on,
  // until that process has ended; the listener is the controller's now.
  void serve_ioctls(int listener);

  std::vector<Write> writes() const;
  // Writes of one id only, levels in order.
  std::vector<int> writes_of(uint32_t id) const;
  void clear_writes();
  // Level a read of id answers; UNSTORED answers with the request's own
  // value (0xFF), as a driver that stores nothing.
  static constexpr int UNSTORED = -1;
  void set_level(uint32_t id, int level);
  int level(uint32_t id) const;
  // Every request answered with result -err, as a 32-bit word (0: normal
  // answers again).
  void fail_with(int err);
  // Requests are read but never answered (the socket's only: an ioctl is
  // always answered).
  void set_silent(bool silent);
  // Each answer goes out this long after its request came (0: at once);
  // requests that come meanwhile wait their turn.
  void set_answer_delay_ms(int ms);
  // Closes every client connection now (later clients are served again).
  void drop_clients();
  // Requests received so far (reads and writes, answered or not).
  int requests() const;
  int reads() const;
  // Clients connected so far.
  int accepted() const;

 private:
  enum class Served { One, None, Gone };
  void serve();
  void accept_client(std::vector<int> &clients);
  void sync_clients(std::vector<int> &clients);
  void sync() const;
  Served handle(int fd);
  void take_listeners(std::vector<int> &listeners);
  bool answer_ioctl(int listener);
  static int ioctl_answer(void *self, GpioIoctl *call);
  // The answer to one request: 0 or -errno, the level read in *value.
  int32_t answer(uint32_t request, uint32_t id, uint8_t *value);

  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  bool device_ = false;
  dev_t device_dev_ = 0;
  ino_t device_ino_ = 0;
  std::vector<int> new_listeners_;
  std::vector<int> listeners_;  // the serving thread's
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable synced_;
  mutable uint64_t sync_asked_ = 0;
  uint64_t sync_done_ = 0;
  bool serving_ = true;
  std::vector<Write> writes_;
  std::map<uint32_t, int> levels_;
  int fail_err_ = 0;
  bool silent_ = false;
  int delay_ms_ = 0;
  bool drop_ = false;
  int requests_ = 0;
  int reads_ = 0;
  int accepted_ = 0;
};

// A raw client of the controller socket, for tests that need a second one:
// the connected descriptor, or -1.
int gpio_connect_client(const std::string &path);
// One request on such a client: the answer's level (0..255), or the
// negative result / -1 when it failed.
int gpio_client_request(int fd, unsigned request, uint32_t id, uint8_t value);
