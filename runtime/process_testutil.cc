#include "runtime/process_testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/clock.h"
#include "runtime/root_testutil.h"

extern char **environ;

namespace tavtest {

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill();
}

bool ChildProcess::start(const std::vector<std::string> &argv_s,
                         const std::vector<std::string> &env, int out_fd, int err_fd,
                         const std::vector<int> &more, const ExecHook *hook) {
  // Everything the child needs is prepared before fork.
  std::vector<char *> argv, envp;
  for (const std::string &a : argv_s) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<int> high(more.size());
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid < 0) {
    close(null_fd);
    return false;
  }
  if (pid == 0) {
    if (null_fd >= 0) dup2(null_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    // Out of the way of 3, 4, ... first, then onto them (dup2 clears
    // close-on-exec).
    for (size_t i = 0; i < more.size(); i++)
      high[i] = fcntl(more[i], F_DUPFD_CLOEXEC, 3 + static_cast<int>(more.size()));
    for (size_t i = 0; i < more.size(); i++) dup2(high[i], 3 + static_cast<int>(i));
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGPIPE}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (hook && !hook->run(hook->context)) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(null_fd);
  pid_ = pid;
  status_ = -1;
  return true;
}

// kill with a pid of -1 would signal every process the test is allowed to, hence the check.
bool ChildProcess::signal(int signo) const { return pid_ > 0 && ::kill(pid_, signo) == 0; }

bool ChildProcess::reaped() {
  if (pid_ <= 0) return true;
  int status;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  status_ = status;
  return true;
}

int ChildProcess::wait_exit(int timeout_ms, int poll_ms) {
  if (pid_ <= 0) return status_;
  for (int64_t end = clock_monotonic_ms() + timeout_ms;;) {
    // Looked at before the deadline, so a timeout of 0 still gets one look.
    if (reaped()) return status_;
    if (clock_monotonic_ms() > end) return -1;
    usleep(static_cast<useconds_t>(poll_ms) * 1000);
  }
}

int ChildProcess::stop(int timeout_ms) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  int status = wait_exit(timeout_ms);
  // -1 with pid_ still set means that the wait ran out.
  return status == -1 && pid_ > 0 ? kill() : status;
}

int ChildProcess::kill() {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGKILL);
  int status = -1;
  waitpid(pid_, &status, 0);
  // Once reaped, the number may go to another process and must not be signalled again.
  pid_ = -1;
  status_ = status;
  return status;
}

std::vector<std::string> environment_without(const std::vector<std::string> &prefixes) {
  std::vector<std::string> env;
  for (char **e = environ; *e; e++) {
    bool drop = false;
    for (const std::string &p : prefixes) drop = drop || strncmp(*e, p.c_str(), p.size()) == 0;
    if (!drop) env.push_back(*e);
  }
  return env;
}

std::vector<std::string> environment_with(const std::vector<std::string> &values) {
  std::vector<std::string> names;
  // The "=" stays in the prefix: "A=1" gives "A=", which drops A but keeps AB. Each value needs
  // its "=", since an empty prefix matches every variable.
  for (const std::string &v : values) names.push_back(v.substr(0, v.find('=') + 1));
  std::vector<std::string> env = environment_without(names);
  env.insert(env.end(), values.begin(), values.end());
  return env;
}

RunResult run_to_end(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                     int timeout_ms) {
  RunResult r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  ChildProcess child;
  bool started = child.start(argv, env, out[1], err[1]);
  // While the parent holds a write end, the reads below can never see end of file.
  close(out[1]);
  close(err[1]);
  // Both streams are read as they come, so that neither pipe fills up.
  struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *to[2] = {&r.out, &r.err};
  int64_t end = clock_monotonic_ms() + timeout_ms;
  for (int open_ends = started ? 2 : 0; open_ends > 0;) {
    int64_t left = end - clock_monotonic_ms();
    if (left <= 0 || poll(p, 2, static_cast<int>(left)) < 0) break;
    for (int i = 0; i < 2; i++) {
      if (p[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        to[i]->append(buf, static_cast<size_t>(n));
      } else {
        // poll passes over a negative descriptor and zeroes its revents, so a finished stream is
        // not counted twice.
        p[i].fd = -1;
        open_ends--;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (started) {
    int status =
        child.wait_exit(static_cast<int>(std::max<int64_t>(0, end - clock_monotonic_ms())));
    r.status = status != -1 ? status : child.kill();
  }
  return r;
}

long long cpu_ticks(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which may hold spaces: the state is
  // field 3, utime 14 and stime 15.
  size_t at = s.rfind(')');
  if (at == std::string::npos) return -1;
  std::vector<std::string> f;
  for (size_t i = at + 2; i < s.size() && f.size() < 13;) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    f.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  // f[0] is field 3, so utime is f[11] and stime f[12].
  return f.size() < 13 ? -1 : atoll(f[11].c_str()) + atoll(f[12].c_str());
}

bool eventually(const std::function<bool()> &ok, int timeout_ms, int poll_ms) {
  int64_t end = clock_monotonic_ms() + timeout_ms;
  while (!ok()) {
    if (clock_monotonic_ms() > end) return false;
    usleep(static_cast<useconds_t>(poll_ms) * 1000);
  }
  return true;
}

}  // namespace tavtest
