// Process tests and benchmarks of the daemon: the tav_sim executable run as
// a real process under a platform root, pseudo-terminal SIM devices, the
// control FIFO and a loopback TCP server.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/process_testutil.h"
#include "runtime/pty_testutil.h"

// One tav_sim process (the executable at bin). Its environment is the test's, without any TAV_*
// setting other than TAV_SIM_ROOT (= root) and TAV_BIN_DIR, with HOME =
// <root>/home, plus extra. Standard error goes to <root>/<name>.err (or to
// err_fd, when given), standard output to <root>/<name>.out; hook runs in
// the child before exec.
class TavSimProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;
  TavSimProcess(const std::string &bin, const std::string &root,
                const std::vector<std::string> &args, const Env &extra = {},
                const std::string &name = "tav_sim", int err_fd = -1,
                const tavtest::ExecHook *hook = nullptr);
  ~TavSimProcess();  // SIGKILL and reap when still running
  TavSimProcess(const TavSimProcess &) = delete;
  TavSimProcess &operator=(const TavSimProcess &) = delete;

  pid_t pid() const { return child_.pid(); }
  bool started() const { return child_.running(); }
  std::string log() const;
  // Waits until needle occurs count times in the log; false on timeout or
  // when the process has ended without it.
  bool wait_log(const std::string &needle, int timeout_ms = 5000, int count = 1);
  bool signal(int signo) const { return child_.signal(signo); }
  // Waits for the end and reaps: the wait status, or -1 on timeout.
  int wait_exit(int timeout_ms = 5000) { return child_.wait_exit(timeout_ms); }
  // SIGTERM, then SIGKILL after timeout_ms; reaps. The wait status.
  int stop(int timeout_ms = 5000) { return child_.stop(timeout_ms); }

 private:
  std::string root_;
  std::string name_;
  tavtest::ChildProcess child_;
};

// Writes text into the control FIFO at <root>/etc/ipin once a reader has it
// open (waits up to timeout_ms for one). False when that never happened.
bool fifo_send(const std::string &root, const std::string &text, int timeout_ms = 5000);

// A TCP listener on 127.0.0.1 (ephemeral port) that accepts the channels'
// connections.
class TcpServer {
 public:
  TcpServer();
  ~TcpServer();
  TcpServer(const TcpServer &) = delete;
  TcpServer &operator=(const TcpServer &) = delete;
  int port() const { return port_; }
  // Accepts until n connections are held or timeout_ms passed; the count.
  int accept_until(int n, int timeout_ms);
  struct Conn {
    int fd;
    int peer_port;
  };
  const std::vector<Conn> &conns() const { return conns_; }
  // Waits until every held connection has ended (read gives 0 or an error);
  // the number that ended.
  int wait_all_closed(int timeout_ms);

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<Conn> conns_;
};
