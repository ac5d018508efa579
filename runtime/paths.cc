#include "runtime/paths.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

constexpr int kPathCount = 7;
const char *const kBoardPaths[kPathCount] = {
    "/dev/gpio", "/tmp/.syscfg-server", "/etc/ipin", "/sbin/reboot", "/etc/hosts", "/etc/tav_sim.conf",
    "/var/lib/syscfg/store",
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
  static char buffers[kPathCount][PATH_MAX + 32];
  int i = static_cast<int>(which);
  if (i < 0 || i >= kPathCount) return "";
  snprintf(buffers[i], sizeof buffers[i], "%s%s", platform_root(), kBoardPaths[i]);
  return buffers[i];
}

const char *platform_board_path(PlatformPath which) {
  int i = static_cast<int>(which);
  return i < 0 || i >= kPathCount ? "" : kBoardPaths[i];
}

int platform_dev_tav(int index, char *buf, size_t len) {
  if (!buf || len == 0) return -1;
  return fits(snprintf(buf, len, "%s/dev/tav%d", platform_root(), index), len);
}

int platform_etc_conf(const char *program, char *buf, size_t len) {
  if (!buf || len == 0 || !program) return -1;
  return fits(snprintf(buf, len, "%s/etc/%s.conf", platform_root(), program), len);
}
