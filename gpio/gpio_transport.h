// The two ways to the GPIO controller, behind one table of operations: the
// board's character device, driven with ioctl(2) (gpio_device.cc), and the
// hosted controller's SOCK_SEQPACKET socket at the same path
// (gpio_socket.cc). gpio.cc picks one when it opens the path, retries the
// open and logs every failure; a transport only reports a failure, with
// errno set, except for posted writes whose answers come later, which it
// hands to gpio_write_failed itself.
#pragma once

#include <cstdint>

#include "gpio/gpio.h"

// Posted writes outstanding at most: on the socket their answers wait in
// the receive queue meanwhile, far below its limit (a few hundred packets).
constexpr int GPIO_POSTED_MAX = 64;

struct GpioTransport {
  // Opens path: the descriptor, or -1 with errno set.
  int (*open)(const char *path);
  // Closes the descriptor and forgets every answer still outstanding.
  void (*close)();
  // One request, its answer waited for: 0 with the record as the
  // controller left it, or -1 with errno set.
  int (*request)(unsigned request, GpioRequest *req);
  // A write whose answer need not be waited for: 0 once it went out, or -1
  // with errno set.
  int (*post)(uint32_t id, uint8_t value);
  // Reads the answers of posted writes until at most keep are outstanding.
  void (*collect)(int keep);
  // Reads the first lines of ids together; how many levels it gave (the
  // rest are read one by one).
  int (*read_each)(const uint32_t *ids, int n, int *levels);
  // Whether a posted write that went out has been done (no answer to come).
  bool posted_done;
};

extern const GpioTransport GPIO_DEVICE;
extern const GpioTransport GPIO_SOCKET;

// For the transports (gpio.cc): whether a transport is open, opening one
// when the last try is a second old; after a closed connection, the same at
// once; the log lines of read_gpio and write_gpio for a failure err (a
// failure like the last one once a minute); and a request answered well.
bool gpio_ready();
bool gpio_reopen();
void gpio_lost();
void gpio_read_failed(int err);
void gpio_write_failed(int err);
void gpio_answered();
