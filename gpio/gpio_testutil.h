// A GPIO controller for tests: serves the hosted GPIO socket (12-byte
// SOCK_SEQPACKET requests and answers, see gpio/gpio_packet.h) from a background
// thread, for any number of clients. It records every write (id, level) in
// order and answers reads from a per-id level map (1 for an id never set).
// All accessors are thread-safe, and each first serves every request already
// sent: a write posted without waiting for its answer is recorded by the
// time the next accessor looks, and one sent before a setting is answered
// under the setting before it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
  // Requests are read but never answered.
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

  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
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
