// The channel's GPIO lines: its power, reset and LED line from the slot's
// pin map, and the reset and LED lines driven for the channel.
#include "gpio/gpio.h"
#include "gpio/gpio_pins.h"
#include "link/cli.h"
#include "runtime/log.h"

void gpio_pin_init(Cli *cli) {
  SlotPins p = gpio_slot_pins(cli->index);
  if (p.has_pwd) cli->pwd_pin = p.pwd;
  if (p.has_rst) cli->rst_pin = p.rst;
  if (p.has_led) cli->led_pin = p.led;
  LOG_MSG("cli%d pwd_pin=0x%x rst_pin=0x%x led_pin=0x%x", cli->index, cli->pwd_pin, cli->rst_pin,
          cli->led_pin);
}

int sim_reset_set(Cli *cli, int level) { return post_gpio(cli->rst_pin, level); }

int sim_led_set(Cli *cli, int level) { return post_gpio(cli->led_pin, level); }
