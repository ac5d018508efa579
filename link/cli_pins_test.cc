// The channel's GPIO lines: the pin map of its slot and the lines driven
// for it, against the test GPIO controller.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gpio/gpio.h"
#include "gpio/gpio_testutil.h"
#include "link/cli.h"
#include "runtime/log_testutil.h"
#include "runtime/root_testutil.h"

namespace {

using namespace tavtest;

class CliPins : public ::testing::Test {
 protected:
  void SetUp() override { gpio_close(); }
  void TearDown() override { gpio_close(); }
  TempRoot root;
  LogCapture log;
};

TEST_F(CliPins, PinMapBanksPositionsAndBase0) {
  EnvVar pwd1("PWD1", "5"), pwd32("PWD32", "9"), rst3("RST3", "0x1f"), led3("LED3", "010"),
      led7("LED7", "");
  struct Case {
    int index;
    uint32_t pwd, rst, led;
  } cases[] = {
      {1, 0x10000005, 0, 0},
      {33, 0x20000005, 0, 0},
      {65, 0x40000005, 0, 0},
      {97, 0x80000005, 0, 0},
      {32, 0x10000009, 0, 0},
      {64, 0x20000009, 0, 0},
      {128, 0x80000009, 0, 0},
      {3, 0, 0x1000001F, 0x10000008},
      {7, 0, 0, 0},  // LED7 empty: the id stays 0
  };
  for (const Case &c : cases) {
    Cli cli = {};
    cli.index = c.index;
    gpio_pin_init(&cli);
    EXPECT_EQ(cli.pwd_pin, c.pwd) << "index " << c.index;
    EXPECT_EQ(cli.rst_pin, c.rst) << "index " << c.index;
    EXPECT_EQ(cli.led_pin, c.led) << "index " << c.index;
  }
  EXPECT_NE(log.text().find("cli3 pwd_pin=0x0 rst_pin=0x1000001f led_pin=0x10000008"),
            std::string::npos)
      << log.text();
}

// Each position's keys are read for its first channel only, until the GPIO
// device is opened or closed again.
TEST_F(CliPins, PinMapIsReadOncePerPosition) {
  auto pins = [](int index) {
    Cli cli = {};
    cli.index = index;
    gpio_pin_init(&cli);
    return cli.pwd_pin;
  };
  {
    EnvVar pwd("PWD2", "5");
    EXPECT_EQ(pins(2), 0x10000005u);
  }
  EnvVar pwd("PWD2", "6");
  EXPECT_EQ(pins(34), 0x20000005u);  // the value read for slot 2
  EXPECT_EQ(pins(3), 0u);
  gpio_close();
  EXPECT_EQ(pins(34), 0x20000006u);
}

TEST_F(CliPins, ResetAndLedLinesOfTheChannel) {
  TestGpioController gpio;
  ASSERT_TRUE(gpio.ok());
  ASSERT_GE(gpio_init(), 0);
  Cli cli = {};
  cli.led_pin = 0;  // an unassigned LED line still drives id 0
  cli.rst_pin = 0x10000002;
  EXPECT_EQ(sim_led_set(&cli, 1), 0);
  EXPECT_EQ(sim_reset_set(&cli, 0), 0);
  std::vector<TestGpioController::Write> want = {{0, 1}, {0x10000002, 0}};
  EXPECT_EQ(gpio.writes(), want);
  EXPECT_EQ(log.text(), "");
}

}  // namespace
