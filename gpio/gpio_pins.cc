// The pin map of the slots: the three lines of each position 1..32, read
// from the store the first time a channel at that position asks. Every
// bank shares the position's keys, and no key is read again after start-up.

#include "gpio/gpio_pins.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpio/gpio.h"
#include "runtime/syscfg.h"

namespace {

struct PinLines {
  bool read;
  uint32_t pwd, rst, led;  // line numbers; the bank is added per channel
  bool has_pwd, has_rst, has_led;
};
PinLines pin_map[33];

// The three keys of a position, asked for together.
void pin_take(void *context, int i, const char *v) {
  PinLines &p = *static_cast<PinLines *>(context);
  bool *has[] = {&p.has_pwd, &p.has_rst, &p.has_led};
  uint32_t *line[] = {&p.pwd, &p.rst, &p.led};
  // An empty key marks the line absent.
  *has[i] = v && *v;
  if (*has[i]) *line[i] = static_cast<uint32_t>(strtoul(v, nullptr, 0));
}

void pin_lines_read(PinLines *p, int k) {
  char keys[3][8];
  snprintf(keys[0], sizeof keys[0], "PWD%d", k);
  snprintf(keys[1], sizeof keys[1], "RST%d", k);
  snprintf(keys[2], sizeof keys[2], "LED%d", k);
  const char *const names[] = {keys[0], keys[1], keys[2]};
  syscfg_get_each(names, 3, pin_take, p);
  p->read = true;
}

}  // namespace

void gpio_pins_forget() { memset(pin_map, 0, sizeof pin_map); }

SlotPins gpio_slot_pins(int index) {
  uint32_t bank = GPIO_BANK1;
  if (index > 32 && index <= 64) {
    bank = GPIO_BANK2;
  } else if (index > 64 && index <= 96) {
    bank = GPIO_BANK3;
  } else if (index > 96 && index <= 128) {
    bank = GPIO_BANK4;
  }
  int k = index % 32;
  if (k == 0) k = 32;

  PinLines &p = pin_map[k];
  if (!p.read) pin_lines_read(&p, k);
  return {bank + p.pwd, bank + p.rst, bank + p.led, p.has_pwd, p.has_rst, p.has_led};
}
