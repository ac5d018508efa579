// The board's GPIO transport: every request is one ioctl(2) on the
// character device, done before it returns, so nothing is ever outstanding.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "gpio/gpio_transport.h"

namespace {

int device_fd = -1;

int device_open(const char *path) {
  device_fd = open(path, O_RDWR | O_CLOEXEC);
  return device_fd;
}

void device_close() {
  if (device_fd >= 0) close(device_fd);
  device_fd = -1;
}

int device_request(unsigned request, GpioRequest *req) {
  return ioctl(device_fd, request, req) < 0 ? -1 : 0;
}

int device_post(uint32_t id, uint8_t value) {
  GpioRequest req = {id, value, {}};
  return device_request(GPIO_WRITE, &req);
}

void device_collect(int) {}

int device_read_each(const uint32_t *, int, int *) { return 0; }

}  // namespace

const GpioTransport GPIO_DEVICE = {
    device_open, device_close, device_request, device_post, device_collect, device_read_each, true};
