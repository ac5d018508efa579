// Test support: the daemon's log (log_fd), or any other descriptor of the
// process, captured in an unlinked file for the lifetime of the object. A
// file never blocks a chatty test, and what was written can be read at any
// time, as a whole or piece by piece.
#pragma once

#include <string>
#include <vector>

// In its own inline namespace so that its symbols never meet another
// folder's test helper of the same name in a test binary.
inline namespace runtime_testutil {

// Occurrences of needle in text, one after the other (none of an empty one).
size_t count_of(const std::string &text, const std::string &needle);

class LogCapture {
 public:
  // The log: log_fd points at the file until the capture ends.
  LogCapture();
  // A descriptor (1: standard output, where traces and dumps go): the file
  // takes its place until the capture ends or release() is called.
  explicit LogCapture(int target);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // Everything written since the capture began or clear() was called. A
  // descriptor's capture ends first (release()), so that what the test
  // prints afterwards is seen.
  std::string text() const;
  // Occurrences of needle in text().
  int count(const std::string &needle) const;
  bool has(const std::string &needle) const { return count(needle) > 0; }
  void clear();
  // Everything written since the last take().
  std::string take();
  // take(), split after each newline (a cut line without one is kept whole).
  std::vector<std::string> lines();
  // Puts the descriptor back (what was captured stays readable); so test
  // failures printed afterwards are seen.
  void release() const;

 private:
  int fd_ = -1;
  int target_ = -1;  // -1: the log
  mutable int saved_fd_ = -1;
  off_t taken_ = 0;
};

}  // namespace runtime_testutil
