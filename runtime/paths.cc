#include "runtime/paths.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr int PATH_COUNT = 8;
constexpr int SHORT_PATH = 192;
const char *const BOARD_PATHS[PATH_COUNT] = {
    "/dev/gpio",
    "/tmp/.syscfg-server",
    "/etc/ipin",
    "/sbin/reboot",
    "/etc/hosts",
    "/etc/tav_sim.conf",
    "/var/lib/syscfg/store",
    "/var/run/tav_sim.lock",
};

// Length written, or -1 when it does not fit.
int fits(int formatted, size_t len) {
  if (formatted < 0 || static_cast<size_t>(formatted) >= len) return -1;
  return formatted;
}

}  // namespace

const char *platform_root() {
  const char *root = getenv("TAV_SIM_ROOT");
  return root ? root : "";
}

const char *platform_path(PlatformPath which) {
  // Each path in a short slot of its own, all slots on one page; a path
  // longer than its slot in a full-sized buffer of its own. Eight buffers of
  // PATH_MAX would have the daemon touch a page for each path it uses.
  static char slots[PATH_COUNT][SHORT_PATH];
  static char buffers[PATH_COUNT][PATH_MAX + 32];
  int i = static_cast<int>(which);
  if (i < 0 || i >= PATH_COUNT) return "";
  const char *root = platform_root();
  if (fits(snprintf(slots[i], sizeof slots[i], "%s%s", root, BOARD_PATHS[i]), SHORT_PATH) >= 0)
    return slots[i];
  snprintf(buffers[i], sizeof buffers[i], "%s%s", root, BOARD_PATHS[i]);
  return buffers[i];
}

const char *platform_board_path(PlatformPath which) {
  int i = static_cast<int>(which);
  return i < 0 || i >= PATH_COUNT ? "" : BOARD_PATHS[i];
}

int platform_dev_tav(int index, char *buf, size_t len) {
  if (!buf || len == 0) return -1;
  return fits(snprintf(buf, len, "%s/dev/tav%d", platform_root(), index), len);
}

int platform_etc_conf(const char *program, char *buf, size_t len) {
  if (!buf || len == 0 || !program) return -1;
  return fits(snprintf(buf, len, "%s/etc/%s.conf", platform_root(), program), len);
}

namespace {

// Appends the parts of path to out (which holds an absolute folder without
// a trailing slash, "" standing for /), dropping empty parts and "." and
// taking ".." back one part. False when it does not fit.
bool append_parts(const char *path, char *out, size_t len) {
  size_t used = strlen(out);
  const char *at = path;
  while (*at) {
    while (*at == '/') ++at;
    const char *end = at;
    while (*end && *end != '/') ++end;
    size_t part = static_cast<size_t>(end - at);
    if (part == 0 || (part == 1 && at[0] == '.')) {
      // nothing
    } else if (part == 2 && at[0] == '.' && at[1] == '.') {
      while (used > 0 && out[used - 1] != '/') --used;
      if (used > 0) --used;
      out[used] = '\0';
    } else {
      if (used + 1 + part >= len) return false;
      out[used++] = '/';
      memcpy(out + used, at, part);
      used += part;
      out[used] = '\0';
    }
    at = end;
  }
  return true;
}

}  // namespace

int platform_canonical(const char *path, char *buf, size_t len) {
  if (!path || !*path || !buf || len < 2) return -1;
  char joined[PATH_MAX * 2];
  joined[0] = '\0';
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd) || !append_parts(cwd, joined, sizeof joined)) return -1;
  }
  if (!append_parts(path, joined, sizeof joined)) return -1;
  // The folder through the file system, where it exists: a root reached
  // through a symbolic link has one spelling only.
  char *slash = strrchr(joined, '/');
  const char *name = slash ? slash + 1 : joined;
  char folder[PATH_MAX];
  folder[0] = '\0';
  if (slash && slash != joined) {
    *slash = '\0';
    char resolved[PATH_MAX];
    if (realpath(joined, resolved)) {
      if (!append_parts(resolved, folder, sizeof folder)) return -1;
    } else if (!append_parts(joined, folder, sizeof folder)) {
      return -1;
    }
  }
  int n = snprintf(buf, len, "%s/%s", folder, name);
  if (n < 0 || static_cast<size_t>(n) >= len) return -1;
  return n;
}
