// Test support: one child process run from the tests, by its pid. Standard
// input is /dev/null; standard output and error go to the descriptors given
// (dup'ed, so the caller may close its own); signal mask and the stop
// signals' dispositions are the defaults, as a service manager leaves them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tavtest {

// Run in a child between fork and exec, once its descriptors and signals
// are set: async-signal-safe calls only. False ends the child with 127.
struct ExecHook {
  bool (*run)(void *context);
  void *context;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // SIGKILL and reap when still running
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // Starts argv[0] with the environment env (NAME=value each); -1 for out or
  // err leaves that descriptor as the test's. The descriptors in more
  // become the child's 3, 4, ...; hook runs last before exec. False when
  // fork failed.
  bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env, int out_fd,
             int err_fd, const std::vector<int> &more = {}, const ExecHook *hook = nullptr);
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  bool signal(int signo) const;
  // Reaps it when it has ended: true then (status() has the wait status).
  bool reaped();
  // Waits for the end, looking every poll_ms, and reaps: the wait status,
  // or -1 on timeout.
  int wait_exit(int timeout_ms, int poll_ms = 2);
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
// The test's environment with values (NAME=value each) in place of its own
// values of those names.
std::vector<std::string> environment_with(const std::vector<std::string> &values);

// A program run to its end: the wait status (-1 when it could not be
// started) and everything it wrote to standard output and error.
struct RunResult {
  int status = -1;
  std::string out, err;
};
// Runs argv[0] with the environment env; after timeout_ms it is killed
// (SIGKILL) and what it wrote so far is returned.
RunResult run_to_end(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                     int timeout_ms = 20000);

// The CPU time (user + system) a process has used so far, in clock ticks;
// -1 when it cannot be read.
long long cpu_ticks(pid_t pid);

// Asks ok every poll_ms until it holds: true then, false once timeout_ms
// have passed without it. What a process test waits for instead of sleeping.
bool eventually(const std::function<bool()> &ok, int timeout_ms = 5000, int poll_ms = 10);

}  // namespace tavtest
