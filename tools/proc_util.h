// Child processes for the tools' end-to-end tests and the benchmarks:
// started by the tests' one runner (runtime/process_testutil) with their
// output in files, stopped by their pid and reaped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/log_testutil.h"
#include "runtime/process_testutil.h"
#include "runtime/root_testutil.h"
#include "tools/mono_clock.h"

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

// A benchmark run's folder under /tmp/<prefix>_XXXXXX (/tmp itself when
// none can be made), removed with everything in it at the end of the scope.
struct ScratchDir {
  std::string path;
  explicit ScratchDir(const char *prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
    path = mkdtemp(tmpl.data()) ? tmpl : "/tmp";
  }
  ~ScratchDir() {
    if (path == "/tmp") return;
    std::string rm = "rm -rf '" + path + "'";
    if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path.c_str());
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
};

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

using tavtest::cpu_ticks;
using tavtest::read_file;

using ::count_of;

// A program with its standard output and error in files.
class Proc {
 public:
  Proc() = default;
  Proc(const Proc &) = delete;
  Proc &operator=(const Proc &) = delete;
  ~Proc() { stop(); }

  // Starts args[0] with the test's environment and env (NAME=value each) in
  // place of its own values of those names. Its state folder (a server's
  // registry) is the folder of its output unless env names one: a test's
  // server never writes into the user's own, nor meets another test's.
  void spawn(const std::vector<std::string> &args, const std::vector<std::string> &env,
             const std::string &out, const std::string &err) {
    out_ = out;
    err_ = err;
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> all = env;
    bool named = false;
    for (const std::string &v : env) named = named || v.rfind("STATE_DIRECTORY=", 0) == 0;
    if (!named) all.push_back("STATE_DIRECTORY=" + out.substr(0, out.rfind('/') + 1));
    child_.start(args, tavtest::environment_with(all), o, e);
    if (o >= 0) close(o);
    if (e >= 0) close(e);
  }
  // Waits for the process to end by itself, looking every poll_ms; its wait
  // status, or -1.
  int wait_exit(int64_t ms, int64_t poll_ms = 20) {
    return child_.running() ? child_.wait_exit(static_cast<int>(ms), static_cast<int>(poll_ms))
                            : -1;
  }
  // Waits until its output (stdout or stderr) holds the text.
  bool wait_output(const std::string &text, int64_t ms, bool err = false) {
    int64_t end = tools::mono_ms() + ms;
    while (tools::mono_ms() < end) {
      if (read_file(err ? err_ : out_).find(text) != std::string::npos) return true;
      if (child_.running() && child_.reaped())
        return read_file(err ? err_ : out_).find(text) != std::string::npos;
      usleep(20000);
    }
    return false;
  }
  // SIGTERM, then SIGKILL if it has not ended within 5 s; the wait status.
  int stop() { return child_.running() ? child_.stop(5000) : -1; }
  pid_t pid() const { return child_.pid(); }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  tavtest::ChildProcess child_;
  std::string out_, err_;
};

// A board served: `tav_server serve` with its HTTP API on a free port of
// 127.0.0.1, a simulated board of `slots` slots whose daemon reports to
// that server, and the daemon, each with its output in dir. With cards the
// board's card file is printed into dir and handed to the board, as an
// operator's would be; the server's registry is dir/registry.db. Stopped
// daemon first, server last.
struct ServedBoard {
  Proc serve, board, daemon;
  std::string url;  // "http://127.0.0.1:PORT"

  // False with what went wrong in *why; serve_args are added to serve's.
  bool start(const std::string &bin, const std::string &dir, int slots, bool cards,
             const std::vector<std::string> &serve_args, std::string *why) {
    auto path = [&](const char *name) { return dir + "/" + name; };
    std::vector<std::string> board_args = {bin + "/tav_board", "--root", path("root"), "--slots",
                                           std::to_string(slots)};
    if (cards) {
      std::string cmd = bin + "/tav_board --print-cards --slots " + std::to_string(slots) + " > " +
                        path("cards.csv");
      if (system(cmd.c_str()) != 0) return (*why = "cannot print the card file", false);
      board_args.insert(board_args.end(), {"--cards", path("cards.csv")});
    }
    const std::string port = std::to_string(server_port(false));
    std::vector<std::string> args = {
        bin + "/tav_server", "serve", "--http", "127.0.0.1:0",      "--udp-port", port,
        "--tcp-port",        port,    "--db",   path("registry.db")};
    args.insert(args.end(), serve_args.begin(), serve_args.end());
    serve.spawn(args, {}, path("serve.out"), path("serve.err"));
    const std::string tag = "HTTP API on http://";
    if (!serve.wait_output(tag, 5000, true)) return (*why = serve.err(), false);
    std::string err = serve.err();
    url = err.substr(err.find(tag) + tag.size() - 7);
    url = url.substr(0, url.find('/', 7));
    board_args.insert(board_args.end(), {"--set", "TAV_SVR=127.0.0.1:" + port});
    board_args_ = board_args;
    bin_ = bin;
    dir_ = dir;
    return start_board(why);
  }
  // The board and its daemon stopped and started again, as after the
  // board's card file was changed (another card in a slot).
  bool restart_board(std::string *why) {
    daemon.stop();
    board.stop();
    return start_board(why);
  }
  void stop() {
    daemon.stop();
    board.stop();
    serve.stop();
  }

 private:
  bool start_board(std::string *why) {
    board.spawn(board_args_, {}, dir_ + "/board.out", dir_ + "/board.err");
    if (!board.wait_output("tav_board ready:", 10000)) return (*why = board.err(), false);
    daemon.spawn({bin_ + "/tav_sim"}, {"TAV_SIM_ROOT=" + dir_ + "/root"}, dir_ + "/daemon.out",
                 dir_ + "/daemon.err");
    return true;
  }
  std::vector<std::string> board_args_;
  std::string bin_, dir_;
};

}  // namespace tav
