// Test support of every layer: a temporary platform root, scoped
// environment values and whole-file reads.
#pragma once

#include <string>

namespace tavtest {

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

}  // namespace tavtest
