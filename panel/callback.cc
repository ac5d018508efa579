// The control FIFO: other programs on the board write one command per line
// (DEBUG, SON, SOFF) into the named pipe; each read is cut into lines and
// every line is carried out at once. Nothing is carried over between reads.
//
// Only a named pipe is read. Anything else at the path (a regular file, a
// directory, a device, a symbolic link) would be readable for ever and spin
// the loop, so it is refused; and a pipe that ends or fails is closed and
// opened again once a second, never read again at once.

#include "panel/callback.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "link/cli.h"
#include "runtime/app.h"
#include "runtime/log.h"
#include "runtime/log_limit.h"
#include "runtime/number.h"
#include "runtime/paths.h"
#include "runtime/timer.h"

namespace {

constexpr int READ_SIZE = 1024;
constexpr int LINE_SIZE = 512;
constexpr int LINE_MAX_CHARS = 510;
constexpr int REOPEN_MS = 1000;

// Kept open for the life of the process and never written: with a writer
// always present the read end never reports end-of-file, so an idle pipe
// does not wake the loop.
int ipin_write_fd = -1;
int ipin_read_fd = -1;

// The channel a SOFF/SON line names, or nullptr when it names none.
Cli *named_channel(const char *number, int *index) {
  unsigned long n = strtoul(number, nullptr, 0);
  if (n < 1 || n > CLI_MAX) return nullptr;
  *index = static_cast<int>(n);
  return cli_table_find(*index);
}

Timer reopen_timer;   // REOPEN_MS "ipin_reopen", while the pipe is not open
LogLimit reopen_log;  // one line a minute while the pipe stays unusable

// The read end of the named pipe at path, or -1 with errno set (ENXIO:
// something else than a named pipe is there).
int open_pipe(const char *path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    close(fd);
    errno = ENXIO;
    return -1;
  }
  return fd;
}

// Opens the pipe and watches it; false when it is missing or not a pipe.
bool ipin_open() {
  const char *path = platform_path(PlatformPath::Ipin);
  int fd = open_pipe(path);
  if (fd < 0) return false;
  ipin_read_fd = fd;
  // Non-blocking: with our read end open this succeeds at once; a path
  // swapped meanwhile for a pipe nobody reads fails instead of blocking.
  ipin_write_fd = open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  app_watch(fd, POLLIN, nullptr, ipin_info_callback);
  return true;
}

// Why the pipe could not be opened, under the opening's name.
void open_failed(const char *func, int line) {
  if (!log_limit_pass(&reopen_log, func, __FILE_NAME__, line)) return;
  if (errno == ENXIO || errno == ELOOP)
    log_msg(0, func, __FILE_NAME__, line, "%s is not a named pipe",
            platform_path(PlatformPath::Ipin));
  else
    log_syserr(0, func, __FILE_NAME__, line);
}

void ipin_reopen(void *) {
  if (ipin_open())
    timer_stop(&reopen_timer);
  else
    open_failed("ipin_reopen", __LINE__);
}

// Closes both ends and tries again from the timer.
void ipin_lost() {
  ipin_callback_close();
  timer_start(&reopen_timer, -1);
}

}  // namespace

int ipin_callback_init() {
  // Made afresh each time (tests call it again): an armed timer first
  // leaves the queue.
  timer_stop(&reopen_timer);
  timer_stop(&reopen_log.timer);
  timer_init(&reopen_timer, REOPEN_MS, nullptr, ipin_reopen, "ipin_reopen");
  log_limit_init(&reopen_log, 1, "ipin");
  if (ipin_open()) return 0;
  open_failed("ipin_callback_init", __LINE__);
  // The board may put the pipe in place later.
  timer_start(&reopen_timer, -1);
  return -1;
}

void ipin_callback_close() {
  if (ipin_read_fd >= 0) {
    app_unwatch(ipin_read_fd, nullptr, ipin_info_callback);
    close(ipin_read_fd);
  }
  if (ipin_write_fd >= 0) close(ipin_write_fd);
  ipin_read_fd = ipin_write_fd = -1;
}

void ipin_info_callback(void *, int events, int fd) {
  if (!(events & EV_READ)) return;
  char buf[READ_SIZE] = {};
  char line[LINE_SIZE] = {};
  int len = 0;
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // Without a writer of our own the pipe ends when its writers go, and
    // then stays readable: it is opened afresh from the timer.
    LOG_SYSERR();
    if (fd == ipin_read_fd) ipin_lost();
    return;
  }
  for (ssize_t i = 0; i < n; i++) {
    if (buf[i] == '\n') {
      line[len] = '\0';
      process_ipin_info(line);
      len = 0;
      continue;
    }
    line[len++] = buf[i];
    if (len > LINE_MAX_CHARS) {
      LOG_FAILED();
      len = 0;
    }
  }
  if (len > 0) {
    line[len] = '\0';
    process_ipin_info(line);
  }
}

void process_ipin_info(const char *line) {
  if (strncmp(line, "DEBUG", 5) == 0) {
    // The character after the keyword is a separator, whatever it is.
    trace_level = line[5] == '\0' ? 0 : atoi_clamped(line + 6);
    return;
  }
  int index = 0;
  if (strncmp(line, "SOFF", 4) == 0) {
    Cli *cli = named_channel(line + 4, &index);
    if (!cli) return;
    LOG_MSG("id:%d POWER_OFF", index);
    cli_power_off(cli);
    return;
  }
  if (strncmp(line, "SON", 3) == 0) {
    Cli *cli = named_channel(line + 3, &index);
    if (!cli) return;
    LOG_MSG("id:%d POWER_ON", cli->id);
    cli_power_on(cli);
  }
}
