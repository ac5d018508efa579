// Test support of the registry: a PostgreSQL of the test's own (initdb in
// its folder, run as the unprivileged postgres user on a Unix socket in
// that folder, stopped by its pid), a mount namespace of the test's own for
// read-only and full file systems, and reads waited for on the loop's side.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <string>

#include "runtime/process_testutil.h"
#include "tools/mono_clock.h"
#include "tools/server/registry.h"

namespace tav {

constexpr const char *PG_BIN = "/usr/lib/postgresql/15/bin";

class TestPostgres {
 public:
  ~TestPostgres() { stop(); }

  // Makes the cluster in dir (which must be empty or missing) and starts
  // it; false with why.
  bool start(const std::string &dir, std::string *why) {
    dir_ = dir;
    struct passwd *pw = getpwnam("postgres");
    if (!pw) return *why = "no postgres user (the postgresql package)", false;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // The user must reach its folder inside the test's own.
    chmod(dir.substr(0, dir.rfind('/')).c_str(), 0711);
    mkdir(dir.c_str(), 0700);
    if (chown(dir.c_str(), uid_, gid_) != 0) return *why = "cannot chown " + dir, false;
    tavtest::RunResult r = tavtest::run_to_end(
        as_postgres({std::string(PG_BIN) + "/initdb", "-D", dir + "/data", "-A", "trust", "-U",
                     "postgres", "-E", "UTF8", "--locale=C", "--no-sync"}),
        tavtest::environment_with({}), 60000);
    if (r.status != 0) return *why = "initdb: " + r.out + r.err, false;
    return resume(why);
  }
  // Starts the cluster made before again.
  bool resume(std::string *why) {
    std::string log = dir_ + "/postgres.log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fchown(fd, uid_, gid_) != 0) {
    }
    proc_.start(
        as_postgres({std::string(PG_BIN) + "/postgres", "-D", dir_ + "/data", "-k", dir_, "-c",
                     "listen_addresses=", "-c", "fsync=off", "-c", "max_connections=40"}),
        tavtest::environment_with({}), fd, fd);
    close(fd);
    std::string info = "host=" + dir_ + " dbname=postgres user=postgres";
    int64_t end = tools::mono_ms() + 30000;
    while (tools::mono_ms() < end) {
      if (PQping(info.c_str()) == PQPING_OK) return true;
      if (proc_.reaped()) break;
      usleep(20000);
    }
    *why = "postgres did not start: " + tavtest::read_file(log);
    return false;
  }
  // Fast shutdown (SIGINT: clients are cut off), by its pid.
  void stop() {
    if (!proc_.running()) return;
    proc_.signal(SIGINT);
    if (proc_.wait_exit(20000, 10) < 0) proc_.kill();
  }
  std::string url() const { return "postgresql:///postgres?host=" + dir_ + "&user=postgres"; }
  pid_t pid() const { return proc_.pid(); }

 private:
  std::vector<std::string> as_postgres(std::vector<std::string> args) const {
    std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                                    "--regid=" + std::to_string(gid_), "--init-groups"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  std::string dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  tavtest::ChildProcess proc_;
};

// The test process's own mount namespace (mounts made in it vanish with
// it); false with why when it cannot have one.
inline bool own_mount_namespace(std::string *why) {
  if (unshare(CLONE_NEWNS) != 0) return *why = std::string("unshare: ") + strerror(errno), false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return *why = std::string("mount private: ") + strerror(errno), false;
  return true;
}

// Takes what the registry's writer says, as the server's loop does, until
// done() holds or ms have passed.
template <typename Done>
bool pump_until(Registry &reg, Done done, int64_t ms) {
  int64_t end = tools::mono_ms() + ms;
  while (!done()) {
    if (tools::mono_ms() >= end) return false;
    struct pollfd p = {reg.wake_fd(), POLLIN, 0};
    poll(&p, reg.wake_fd() >= 0 ? 1 : 0, 10);
    reg.deliver();
  }
  return true;
}

// Waits (on the loop's side, as the server does) for one read's answer.
struct ReadAnswer {
  bool done = false, ok = false;
  nlohmann::json answer;
  std::string error;
};
template <typename Start>
ReadAnswer wait_read(Registry &reg, Start start) {
  ReadAnswer a;
  start([&](bool ok, nlohmann::json j, const std::string &e) {
    a = ReadAnswer{true, ok, std::move(j), e};
  });
  pump_until(
      reg, [&] { return a.done; }, 30000);
  return a;
}

// How many threads the process has.
inline size_t threads_of(pid_t pid) {
  size_t n = 0;
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n - 2;  // . and ..
}

// Running, not a zombie.
inline bool alive(pid_t pid) {
  std::string stat = tavtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  return at != std::string::npos && stat.size() > at + 2 && stat[at + 2] != 'Z';
}

}  // namespace tav
