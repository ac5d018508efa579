// Small fixtures of the board and application tests: a temporary platform
// root, the daemon's log captured in a file, and scoped environment values.
#pragma once

#include <string>

namespace boardtest {

// A fresh directory made the platform root (TAV_SIM_ROOT) for the scope;
// removed with everything in it afterwards, and the old root restored.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot &) = delete;
  TempRoot &operator=(const TempRoot &) = delete;
  const std::string &path() const { return path_; }
  // path()/rel
  std::string at(const std::string &rel) const { return path_ + "/" + rel; }
  // Creates the directory rel (and its parents) under the root.
  void mkdirs(const std::string &rel) const;
  // Writes a file under the root (parents created); mode as chmod.
  void write_file(const std::string &rel, const std::string &text, int mode = 0644) const;

 private:
  std::string path_;
  std::string old_;
  bool had_old_ = false;
};

// Points the daemon's log (log_fd) at a file for the scope.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;
  std::string text() const;
  // Occurrences of needle in the text.
  int count(const std::string &needle) const;
  bool has(const std::string &needle) const { return count(needle) > 0; }
  void clear();

 private:
  int fd_ = -1;
  int old_fd_ = 2;
};

// Sets (or, with a null value, unsets) an environment variable for the scope.
class EnvVar {
 public:
  EnvVar(const char *name, const char *value);
  ~EnvVar();
  EnvVar(const EnvVar &) = delete;
  EnvVar &operator=(const EnvVar &) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_ = false;
};

// Reads a whole file ("" when it cannot be read).
std::string read_file(const std::string &path);

}  // namespace boardtest
