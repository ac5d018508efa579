// GPIO lines of the slots and keys. On the board: ioctl(2) on /dev/gpio,
// whose driver takes the 8-byte GpioRequest below in the board's byte order.
// Hosted: when the GPIO path is a Unix-domain socket, the same operations go
// over a SOCK_SEQPACKET connection to a GPIO controller, one 12-byte request
// packet and one 12-byte answer packet each (gpio/gpio_packet.h). The
// transports are gpio_device.cc and gpio_socket.cc; the pin map of the
// slots is gpio_pins.h.
#pragma once

#include <cstdint>

enum : unsigned { GPIO_READ = 0, GPIO_WRITE = 1 };

struct GpioRequest {
  uint32_t id;
  uint8_t value;
  uint8_t pad[3];
};
static_assert(sizeof(GpioRequest) == 8, "the driver's record is 8 bytes");

constexpr uint32_t GPIO_BANK1 = 0x10000000, GPIO_BANK2 = 0x20000000, GPIO_BANK3 = 0x40000000,
                   GPIO_BANK4 = 0x80000000;

// Opens the GPIO device (or connects to the controller); the descriptor or -1.
int gpio_init();
// The line's level 0..255, or -1.
int read_gpio(uint32_t id);
// The levels of n lines, each as read_gpio gives it. The controller gets
// every request before the first answer is waited for, so the lines cost
// one wait, not n; after a failed exchange the rest are read one by one.
void read_gpio_each(const uint32_t *ids, int n, int *levels);
// 0, or -1. Waits for the answer, every posted write's first.
int write_gpio(uint32_t id, int level);
// The same write without waiting for its answer, for callers that take no
// result: 0 once sent, -1 when it cannot be (logged as write_gpio logs).
// The controller sees posted and other requests in the order they were
// made. A failure the answer brings is logged as write_gpio's when the
// answer is read: before the next read or write_gpio, at gpio_flush, or
// once 64 writes are outstanding. On the device the write is done at once.
int post_gpio(uint32_t id, int level);
// Reads the answers of every posted write.
void gpio_flush();
// Tests: closes the GPIO descriptor and forgets the pin map (and the posted
// writes' answers).
void gpio_close();
