// Test support: one child process run from the tests, by its pid. Standard
// input is /dev/null; standard output and error go to the descriptors given
// (dup'ed, so the caller may close its own); signal mask and the stop
// signals' dispositions are the defaults, as a service manager leaves them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavtest {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // SIGKILL and reap when still running
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // Starts argv[0] with the environment env (NAME=value each); -1 for out or
  // err leaves that descriptor as the test's. False when fork failed.
  bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env, int out_fd,
             int err_fd);
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  bool signal(int signo) const;
  // Reaps it when it has ended: true then (status() has the wait status).
  bool reaped();
  // Waits for the end and reaps: the wait status, or -1 on timeout.
  int wait_exit(int timeout_ms);
  // SIGTERM, then SIGKILL after timeout_ms; reaps. The wait status.
  int stop(int timeout_ms = 5000);
  // SIGKILL and reap: the wait status.
  int kill();
  // The wait status of the last end, -1 before one.
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// The test's environment without the variables that start with one of the
// prefixes, for a child that gets its own.
std::vector<std::string> environment_without(const std::vector<std::string> &prefixes);

}  // namespace tavtest
