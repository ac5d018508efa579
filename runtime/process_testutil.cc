#include "runtime/process_testutil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "runtime/clock.h"

extern char **environ;

namespace tavtest {

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill();
}

bool ChildProcess::start(const std::vector<std::string> &argv_s,
                         const std::vector<std::string> &env, int out_fd, int err_fd) {
  // Everything the child needs is prepared before fork.
  std::vector<char *> argv, envp;
  for (const std::string &a : argv_s) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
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
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGPIPE}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(null_fd);
  pid_ = pid;
  status_ = -1;
  return true;
}

bool ChildProcess::signal(int signo) const { return pid_ > 0 && ::kill(pid_, signo) == 0; }

bool ChildProcess::reaped() {
  if (pid_ <= 0) return true;
  int status;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  status_ = status;
  return true;
}

int ChildProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return status_;
  for (int64_t end = clock_monotonic_ms() + timeout_ms;;) {
    if (reaped()) return status_;
    if (clock_monotonic_ms() > end) return -1;
    usleep(2000);
  }
}

int ChildProcess::stop(int timeout_ms) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  int status = wait_exit(timeout_ms);
  return status == -1 && pid_ > 0 ? kill() : status;
}

int ChildProcess::kill() {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGKILL);
  int status = -1;
  waitpid(pid_, &status, 0);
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

}  // namespace tavtest
