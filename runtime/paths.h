// The platform root. Every fixed path of the board is taken under
// $TAV_SIM_ROOT when that variable is set and not empty, and is exactly the
// board's own path otherwise. Read from the process environment at each call,
// never from the configuration store. No other code spells these paths.
#pragma once

#include <cstddef>

enum class PlatformPath {
  Gpio,          // /dev/gpio
  SyscfgServer,  // /tmp/.syscfg-server
  Ipin,          // /etc/ipin
  Reboot,        // /sbin/reboot
  Hosts,         // /etc/hosts
  Conf,          // /etc/tav_sim.conf
  SyscfgStore,   // /var/lib/syscfg/store (the store server's file)
  Lock,          // /var/run/tav_sim.lock (one daemon per board)
};

// The path, in a static buffer of its own (valid until the next call for the
// same path).
const char *platform_path(PlatformPath which);
// The board's own path, as it stands without a root.
const char *platform_board_path(PlatformPath which);
// "/dev/tav<index>" under the root into buf; its length, or -1 when it does
// not fit.
int platform_dev_tav(int index, char *buf, size_t len);
// "/etc/<program>.conf" under the root into buf; its length, or -1.
int platform_etc_conf(const char *program, char *buf, size_t len);
// One spelling of path for comparing and connecting: absolute (a relative
// path is taken from the working directory), its folder with symbolic
// links, "." and ".." resolved when it exists, no doubled or trailing
// slashes. Its length, or -1 when it does not fit len or cannot be formed.
int platform_canonical(const char *path, char *buf, size_t len);
// The root ("" when unset or empty).
const char *platform_root();
