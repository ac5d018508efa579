// The board's ioctl transport in tests: a child process whose ioctl(2)
// calls stop in the kernel and are answered by the test (seccomp user
// notification). The child installs the filter before exec and hands its
// listener to the test over a socket; the test answers the ioctls made on
// the GPIO device node, reading and writing the request record in the
// child's memory, and lets every other descriptor's ioctl go on to its own
// driver.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "runtime/process_testutil.h"

// The hook that installs the filter in the child (before exec) and sends
// the listener over the descriptor *context (an int), or the errno of the
// failure when the kernel offers no user notification.
bool gpio_ioctl_filter_install(void *context);
inline tavtest::ExecHook gpio_ioctl_hook(int *child_end) {
  return {gpio_ioctl_filter_install, child_end};
}
// The listener the child sent over fd: the descriptor, or -errno when the
// child could not install the filter (or sent nothing within timeout_ms).
int gpio_ioctl_listener_receive(int fd, int timeout_ms);
// "" when a child's ioctls can be answered here; otherwise why not.
std::string gpio_ioctl_unavailable();

// One ioctl the child made on the device: its request number and record.
struct GpioIoctl {
  unsigned long request;
  uint32_t id;
  uint8_t value;
};
// Answers the next notification of listener: an ioctl on the file
// (dev, ino) goes to answer, which returns 0 or -errno and may change the
// value (copied back into the child on success); any other ioctl goes on
// as if unfiltered. False when nothing could be received (the child is
// gone).
using GpioIoctlAnswer = int (*)(void *context, GpioIoctl *ioctl);
bool gpio_ioctl_answer_one(int listener, dev_t dev, ino_t ino, GpioIoctlAnswer answer,
                           void *context);
