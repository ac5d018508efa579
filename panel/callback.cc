// The control FIFO: other programs on the board write one command per line
// (DEBUG, SON, SOFF) into the named pipe; each read is cut into lines and
// every line is carried out at once. Nothing is carried over between reads.

#include "panel/callback.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "link/cli.h"
#include "runtime/app.h"
#include "runtime/log.h"
#include "runtime/number.h"
#include "runtime/paths.h"

namespace {

constexpr int READ_SIZE = 1024;
constexpr int LINE_SIZE = 512;
constexpr int LINE_MAX_CHARS = 510;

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

}  // namespace

int ipin_callback_init() {
  const char *path = platform_path(PlatformPath::Ipin);
  int fd = open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    LOG_SYSERR();
    return -1;
  }
  ipin_read_fd = fd;
  ipin_write_fd = open(path, O_WRONLY);
  app_watch(fd, POLLIN, nullptr, ipin_info_callback);
  return 0;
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
    LOG_SYSERR();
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
