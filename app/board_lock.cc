#include "app/board_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/paths.h"

namespace {

int lock_fd = -1;

// Makes the directories on the way to path that are missing (a hosted
// root starts without /var/run).
void make_parents(const char *path) {
  char dir[512];
  size_t len = strlen(path);
  if (len >= sizeof dir) return;
  memcpy(dir, path, len + 1);
  for (char *at = dir + 1; *at; ++at) {
    if (*at != '/') continue;
    *at = '\0';
    mkdir(dir, 0755);
    *at = '/';
  }
}

// The pid the holder wrote into the file, or 0 when there is none yet.
int holder_pid(int fd) {
  char text[24] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return atoi(text);
}

}  // namespace

int board_lock_take() {
  if (lock_fd >= 0) return 0;
  const char *path = platform_path(PlatformPath::Lock);
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT) {
    make_parents(path);
    fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    LOG_SYSERR();
    return 0;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      LOG_SYSERR();
      close(fd);
      return 0;
    }
    // The holder writes its pid right after it has the lock; give it that
    // moment.
    int pid = holder_pid(fd);
    for (int i = 0; pid == 0 && i < 20; ++i) {
      usleep(5000);
      pid = holder_pid(fd);
    }
    LOG_MSG("tav_sim already runs on this board (pid %d holds %s); exiting", pid, path);
    close(fd);
    return -1;
  }
  char text[24];
  int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(len), 0) != len) LOG_SYSERR();
  lock_fd = fd;
  return 0;
}

void board_lock_release() {
  if (lock_fd >= 0) close(lock_fd);
  lock_fd = -1;
}
