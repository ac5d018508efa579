/*
 * Makes raw pseudo-terminals reachable through symlinks. PtySlots calls pty_card for each index
 * and closes both descriptors in its destructor, while the symlinks stay on disk.
 */
#include "runtime/pty_testutil.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

int pty_card(const std::string &node, int *slave) {
  *slave = -1;
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal.
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || grantpt(m) < 0 || unlockpt(m) < 0) {
    if (m >= 0) close(m);
    return -1;
  }
  const char *name = ptsname(m);
  int s = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  struct termios t;
  if (s < 0 || tcgetattr(s, &t) < 0) {
    close(m);
    if (s >= 0) close(s);
    return -1;
  }
  cfmakeraw(&t);
  tcsetattr(s, TCSANOW, &t);
  // symlink fails on an existing name, so an old node goes first.
  unlink(node.c_str());
  if (symlink(name, node.c_str()) < 0) {
    close(m);
    close(s);
    return -1;
  }
  *slave = s;
  return m;
}

PtySlots::PtySlots(const std::string &root, const std::vector<int> &indexes) {
  mkdir((root + "/dev").c_str(), 0755);
  for (int index : indexes) {
    int s;
    int m = pty_card(root + "/dev/tav" + std::to_string(index), &s);
    if (m < 0) {
      // One failed slot clears ok_, but the remaining indexes are still tried.
      ok_ = false;
      continue;
    }
    slots_.push_back({index, m, s});
  }
}

PtySlots::~PtySlots() {
  for (Slot &s : slots_) {
    close(s.slave);
    close(s.master);
  }
}

int PtySlots::master(int index) const {
  for (const Slot &s : slots_)
    if (s.index == index) return s.master;
  return -1;
}
