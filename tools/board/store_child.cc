/*
 * Runs the configuration store as a child process and reports the pin ids that result. start()
 * writes the defaults file, forks the server, polls until it answers, applies the overrides and
 * then reads the pin keys back. pid_ ties the methods together: it is nonzero from the fork until
 * the child is reaped, whether by start() itself, by stop() or by a caller that hands its wait
 * result to ended(). Without a store nothing is forked and the pin map is filled straight from
 * defaults and overrides.
 */
#include "tools/board/store_child.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "tools/board/board.h"
#include "tools/board/keys.h"
#include "tools/board/layout.h"
#include "tools/board/lines.h"
#include "tools/board/log.h"
#include "tools/syscfg/client.h"

namespace tav_board {

std::vector<std::pair<std::string, std::string>> board_defaults(int slots) {
  std::vector<std::pair<std::string, std::string>> d = {
      {"TAV_MODE", "cli"},  {"TAV_NET_TYPE", "0"},    {"TAV_SVR", "127.0.0.1"},
      {"TAV_ID", "0"},      {"SCHE_TAV_ID", "321"},   {"TAV_DEV_CH_EN", "0"},
      {"AUTO_REBOOT", "0"}, {"REBOOT_TIME", "04:00"},
  };
  char v[32];
  // Numbers count from 1, so PWD1 is PWD_BASE + 1 and PWD32 is PWD_BASE + 32, written as
  // hexadecimal text; RST and LED follow the same pattern.
  for (int k = 1; k <= 32; ++k) {
    snprintf(v, sizeof v, "0x%x", PWD_BASE + uint32_t(k));
    d.emplace_back("PWD" + std::to_string(k), v);
    snprintf(v, sizeof v, "0x%x", RST_BASE + uint32_t(k));
    d.emplace_back("RST" + std::to_string(k), v);
    snprintf(v, sizeof v, "0x%x", LED_BASE + uint32_t(k));
    d.emplace_back("LED" + std::to_string(k), v);
  }
  for (const KeyDef &k : KEYS) {
    snprintf(v, sizeof v, "0x%x", k.default_id);
    d.emplace_back(k.config_key, v);
  }
  for (int n = 1; n <= slots; ++n) d.emplace_back("S" + std::to_string(n) + "_P", "1");
  return d;
}

bool StoreChild::start(const BoardOptions &opt, Layout &layout,
                       std::map<std::string, std::string> *pin_map) {
  // Also without a store: its lines, exported, stand in for it.
  std::string defaults_file = layout.path("var/lib/syscfg/board-defaults");
  std::string text = "# Seeded by tav_board into stores that lack these keys.\n";
  for (auto &[k, v] : board_defaults(opt.slots)) text += k + "=" + v + "\n";
  if (!write_file(defaults_file, text, 0644)) {
    logf("cannot write %s", defaults_file.c_str());
    return false;
  }
  if (opt.no_store) {
    // Defaults go in first so that an override of the same key replaces its value. file_ stays
    // empty and pid_ stays 0 on this path.
    for (auto &[k, v] : board_defaults(opt.slots)) (*pin_map)[k] = v;
    for (auto &[k, v] : opt.overrides) (*pin_map)[k] = v;
    logf(
        "--no-store: without a store a daemon on this board reads every setting from its own "
        "environment; without the board's keys exported there its pin ids are 0 and its keypad "
        "reads phantom presses. Export them first: set -a; . %s; set +a",
        defaults_file.c_str());
    return true;
  }

  std::string socket_path = layout.path("tmp/.syscfg-server");
  file_ = opt.store.empty() ? layout.path("var/lib/syscfg/store") : opt.store;
  // A store named in the options is kept with its contents, which is why the pin map is read back
  // further down.
  if (opt.store.empty()) unlink(file_.c_str());  // the board's own store starts fresh
  // Checked before the fork, where a wrong path can still be reported as a plain failure of
  // start().
  if (access(opt.syscfgd.c_str(), X_OK) < 0) {
    logf("no configuration store server at %s (give --syscfgd PATH, or --no-store)",
         opt.syscfgd.c_str());
    return false;
  }
  // A socket file left by an earlier run would satisfy the access() test in the wait loop before
  // the new server has bound its own.
  unlink(socket_path.c_str());

  // Read before the fork so that the child has a value to compare getppid() with.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    logf("fork: %s", strerror(errno));
    return false;
  }
  if (pid == 0) {
    // The signal mask and ignored signals survive execv, so both are reset. With SIGTERM left
    // blocked, stop() would wait its full 3 s and then have to use SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died earlier, the child
    // already has another parent and leaves here.
    if (getppid() != parent) _exit(1);
    setpgid(0, 0);  // the board stops it, not the terminal's ^C
    dup2(2, 1);     // stdout is the board's: scripts read the ready line there
    setenv("TAV_SIM_ROOT", opt.root.c_str(), 1);
    const char *argv[] = {"syscfgd",     "--socket",   socket_path.c_str(),   "--store",
                          file_.c_str(), "--defaults", defaults_file.c_str(), nullptr};
    execv(opt.syscfgd.c_str(), const_cast<char *const *>(argv));
    fprintf(stderr, "tav_board: cannot run %s: %s\n", opt.syscfgd.c_str(), strerror(errno));
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit() would
    // run and flush a second time.
    _exit(127);
  }
  // Set before the wait, so that when a later step returns false the child is still known to
  // stop() and the destructor.
  pid_ = pid;
  layout.created(socket_path);

  syscfg::Client store(socket_path, 200);
  bool up = false;
  for (uint64_t until = now_ms() + 10000; now_ms() < until;) {
    int status;
    // A server that dies early ends the wait at once instead of after 10 s. It is reaped here, so
    // pid_ is cleared: the number may be reused and stop() must not signal it.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid_ = 0;
      logf("syscfgd ended before it served (status %d)",
           WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      return false;
    }
    // The file appears at bind, before the server needs to be answering, so a real request has to
    // succeed too.
    if (access(socket_path.c_str(), F_OK) == 0 && store.request("?TAV_MODE")) {
      up = true;
      break;
    }
    usleep(10000);
  }
  if (!up) {
    logf("syscfgd does not answer on %s", socket_path.c_str());
    return false;
  }
  store.set_timeout(1000);
  // Applied before the pin keys are read back, so an overridden pin reaches *pin_map with its new
  // value.
  for (auto &[k, v] : opt.overrides) {
    if (!store.set(k, v)) {
      logf("the store refused %s=%s", k.c_str(), v.c_str());
      return false;
    }
  }
  for (int k = 1; k <= 32; ++k)
    for (const char *p : {"PWD", "RST", "LED"}) {
      std::string key = p + std::to_string(k);
      // A key the store does not return leaves *pin_map without a new entry for it; no default is
      // filled in here.
      if (auto v = store.get(key)) (*pin_map)[key] = *v;
    }
  for (const KeyDef &k : KEYS)
    if (auto v = store.get(k.config_key)) (*pin_map)[k.config_key] = *v;
  return true;
}

void StoreChild::stop() {
  // Makes a second call harmless, and keeps kill() from getting pid 0, which would signal the
  // board's whole process group.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  bool gone = false;
  for (uint64_t until = now_ms() + 3000; now_ms() < until;) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      gone = true;
      break;
    }
    usleep(5000);
  }
  if (!gone) {
    logf("syscfgd (pid %d) ignores SIGTERM; killing it", int(pid_));
    kill(pid_, SIGKILL);
    // This wait may block: SIGKILL cannot be caught or ignored.
    waitpid(pid_, &status, 0);
  }
  pid_ = 0;
}

bool StoreChild::ended(pid_t pid, int status) {
  // waitpid returns 0 when no child has changed state, and that would equal a pid_ of 0; the
  // second test rejects it.
  if (pid != pid_ || pid <= 0) return false;
  // Cleared because the child is already reaped; a later stop() then returns at once.
  pid_ = 0;
  if (WIFEXITED(status))
    logf("syscfgd exited with status %d; the board runs on without a store", WEXITSTATUS(status));
  else
    logf("syscfgd ended by signal %d; the board runs on without a store", WTERMSIG(status));
  return true;
}

}  // namespace tav_board
