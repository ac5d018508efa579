// Child processes for the end-to-end tests and the benchmark: started with
// their output in files, stopped by their pid and reaped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/server/loop.h"

namespace tav {

// The server's port for this run, away from the well-known ones so that a
// daemon of another run on this machine never reaches it; the daemon adds
// 200 with an RC4 key, as the server does not when a port is given.
inline uint16_t server_port(bool rc4) {
  static const uint16_t base = static_cast<uint16_t>(41000 + (getpid() % 4000) * 2);
  return static_cast<uint16_t>(base + (rc4 ? 200 : 0));
}

// A benchmark runs its daemons once in a network namespace of its own
// (cmake/netns-run), so their fixed ports meet nobody: the first run execs
// itself again there and TAV_BENCH_NETNS marks the second. Returns only
// when no namespace could be made, with errno telling why.
inline void rerun_in_own_netns(const char *netns_run, int argc, char **argv) {
  if (getenv("TAV_BENCH_NETNS")) return;
  setenv("TAV_BENCH_NETNS", "1", 1);
  std::vector<char *> args = {const_cast<char *>(netns_run)};
  for (int i = 0; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(netns_run, args.data());
}

// A test's own folder under /tmp: removed after a test that passed, kept
// after one that failed, with its logs, and named on standard error.
class TestDir {
 public:
  bool make(const char *prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
    if (!mkdtemp(tmpl.data())) return false;
    dir_ = tmpl;
    return true;
  }
  // False when a passed test's folder could not be removed.
  bool finish(bool failed) {
    if (dir_.empty()) return true;
    if (failed) {
      fprintf(stderr, "logs kept in %s\n", dir_.c_str());
      return true;
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    return system(cmd.c_str()) == 0;
  }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
};

inline std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline size_t count_of(const std::string &text, const std::string &word) {
  size_t n = 0;
  for (size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) ++n;
  return n;
}

// utime + stime of a process in clock ticks, or -1.
inline long long cpu_ticks(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t p = s.rfind(')');
  if (p == std::string::npos) return -1;
  // Fields after the command name: state is field 3; utime 14, stime 15.
  std::vector<std::string> f;
  size_t i = p + 2;
  while (i < s.size() && f.size() < 13) {
    size_t j = s.find(' ', i);
    f.push_back(s.substr(i, j - i));
    i = j == std::string::npos ? s.size() : j + 1;
  }
  return f.size() < 13 ? -1 : atoll(f[11].c_str()) + atoll(f[12].c_str());
}

class Proc {
 public:
  Proc() = default;
  Proc(const Proc &) = delete;
  Proc &operator=(const Proc &) = delete;
  ~Proc() { stop(); }

  void spawn(const std::vector<std::string> &args, const std::vector<std::string> &env, const std::string &out,
             const std::string &err) {
    out_ = out;
    err_ = err;
    pid_ = fork();
    if (pid_ == 0) {
      for (const auto &e : env) putenv(strdup(e.c_str()));
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      std::vector<char *> argv;
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  // Waits for the process to end by itself, looking every poll_ms; its wait
  // status, or -1.
  int wait_exit(int64_t ms, int64_t poll_ms = 20) {
    int64_t end = mono_ms() + ms;
    while (pid_ > 0) {
      int st;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return st;
      }
      if (mono_ms() >= end) return -1;
      usleep(static_cast<useconds_t>(poll_ms * 1000));
    }
    return -1;
  }
  // Waits until its output (stdout or stderr) holds the text.
  bool wait_output(const std::string &text, int64_t ms, bool err = false) {
    int64_t end = mono_ms() + ms;
    while (mono_ms() < end) {
      if (read_file(err ? err_ : out_).find(text) != std::string::npos) return true;
      if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return read_file(err ? err_ : out_).find(text) != std::string::npos;
      }
      usleep(20000);
    }
    return false;
  }
  // SIGTERM, then SIGKILL if it has not ended within 5 s; the wait status.
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int st = wait_exit(5000);
    if (st == -1 && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    return st;
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
};

}  // namespace tav
