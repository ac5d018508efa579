// Test support: points log_fd at a pipe for the lifetime of the object and
// hands back what the log wrote. The pipe holds up to 1 MiB between takes;
// beyond that lines are dropped (the log never blocks a test).
#pragma once

#include <string>
#include <vector>

// In its own inline namespace so that its symbols never meet another
// folder's test helper of the same name in the shared test library.
inline namespace runtime_testutil {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // Everything written since the last take().
  std::string take();
  // take(), split after each newline (a cut line without one is kept whole).
  std::vector<std::string> lines();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  int saved_fd_ = 2;
};

}  // namespace runtime_testutil
