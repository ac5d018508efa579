// GPIO lines of the slots and keys. On the board: ioctl(2) on /dev/gpio.
// Hosted: when the GPIO path is a Unix-domain socket, the same four
// operations go over a SOCK_SEQPACKET connection to a GPIO controller, one
// 12-byte request packet and one 12-byte answer packet each:
//   request: u32le request number (0 read, 1 write), u32le id, u8 value, 3 zero bytes
//   answer:  i32le result (0 or -errno), u32le id, u8 value (the level read), 3 zero bytes
#pragma once

#include <cstdint>

struct Cli;

enum : unsigned { GPIO_READ = 0, GPIO_WRITE = 1 };

struct GpioRequest {
  uint32_t id;
  uint8_t value;
  uint8_t pad[3];
};

constexpr uint32_t GPIO_BANK1 = 0x10000000, GPIO_BANK2 = 0x20000000, GPIO_BANK3 = 0x40000000,
                   GPIO_BANK4 = 0x80000000;

// Opens the GPIO device (or connects to the controller); the descriptor or -1.
int gpio_init();
// The line's level 0..255, or -1.
int read_gpio(uint32_t id);
// 0, or -1.
int write_gpio(uint32_t id, int level);
// Sets the channel's pwd_pin, rst_pin and led_pin from PWD<k>, RST<k>, LED<k>
// (k the position 1..32 in the channel's bank); each position's keys are
// read once, for the first channel there, until gpio_init or gpio_close.
void gpio_pin_init(Cli *cli);
int sim_reset_set(Cli *cli, int level);
int sim_led_set(Cli *cli, int level);
// Tests: closes the GPIO descriptor and forgets the pin map.
void gpio_close();
