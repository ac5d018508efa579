// Process tests: a real syscfgd serving one platform root, the way a board
// runs it. Its socket is <root>/tmp/.syscfg-server and its store
// <root>/var/lib/syscfg/store, so a daemon started with TAV_SIM_ROOT=<root>
// finds it; its standard error goes to <root>/syscfgd.log.
//
//   TestSyscfgd store(root, {{"TAV_MODE", "svr"}});
//   ASSERT_TRUE(store.running());
//   ... run the daemon with TAV_SIM_ROOT=root ...
//   EXPECT_EQ(store.get("S5_OL"), "1");
#pragma once

#include "runtime/process_testutil.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using SyscfgSeed = std::vector<std::pair<std::string, std::string>>;

class TestSyscfgd {
 public:
  // Starts syscfgd from bin_dir (nullptr: $TAV_BIN_DIR, else the folder of
  // the running test binary) and waits until it answers; then stores the
  // seed pairs. running() tells whether all of that worked.
  explicit TestSyscfgd(std::string root, const SyscfgSeed &seed = {},
                       const char *bin_dir = nullptr);
  ~TestSyscfgd();  // stop()
  TestSyscfgd(const TestSyscfgd &) = delete;
  TestSyscfgd &operator=(const TestSyscfgd &) = delete;

  // Starts it again after stop() or kill(); false when it does not answer
  // within 5 s.
  bool start();
  // SIGTERM and reap; SIGKILL after 5 s. The wait status, or -1 when it
  // was not running.
  int stop();
  // SIGKILL and reap: a crashed store, its socket file left behind.
  void kill();

  bool running() const { return child_.running() && answering_; }
  pid_t pid() const { return child_.pid(); }
  const std::string &root() const { return root_; }
  const std::string &socket_path() const { return socket_path_; }
  const std::string &store_path() const { return store_path_; }

  // Through a client socket of the helper's own (never the one of the code
  // under test): the value, or nullopt when the key is absent or the store
  // does not answer within 1 s.
  std::optional<std::string> get(const std::string &key) const;
  bool set(const std::string &key, const std::string &value) const;
  // One raw request and its first reply datagram (nullopt on no reply).
  std::optional<std::string> request(const std::string &text) const;
  // What the server wrote to standard error so far.
  std::string log() const;

 private:
  std::string root_, bin_, socket_path_, store_path_, log_path_;
  tavtest::ChildProcess child_;
  bool answering_ = false;
};
