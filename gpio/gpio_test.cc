#include "gpio/gpio.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "runtime/root_testutil.h"
#include "runtime/log_testutil.h"
#include "gpio/gpio_testutil.h"
#include "runtime/clock_testutil.h"
#include "runtime/paths.h"

namespace {

using namespace tavtest;

class GpioTest : public ::testing::Test {
 protected:
  void SetUp() override { gpio_close(); }
  void TearDown() override { gpio_close(); }
  TempRoot root;
  LogCapture log;
};

TEST_F(GpioTest, ControllerSocketReadsAndWrites) {
  TestGpioController gpio;
  ASSERT_TRUE(gpio.ok());
  ASSERT_GE(gpio_init(), 0);

  gpio.set_level(0x10000003, 0);
  gpio.set_level(0x10000004, TestGpioController::UNSTORED);
  EXPECT_EQ(read_gpio(0x10000003), 0);
  EXPECT_EQ(read_gpio(0x10000009), 1);    // never set: released
  EXPECT_EQ(read_gpio(0x10000004), 255);  // answered without a level

  EXPECT_EQ(write_gpio(0x80000001, 1), 0);
  EXPECT_EQ(write_gpio(0x80000001, 0x100), 0);  // only the low byte is sent
  std::vector<TestGpioController::Write> want = {{0x80000001, 1}, {0x80000001, 0}};
  EXPECT_EQ(gpio.writes(), want);
  EXPECT_EQ(log.text(), "");
}

// Every call fails; a failure like the last one is logged once a minute
// (the keypad alone asks nine times every 20 ms). The device is looked for
// again once a second, and a controller that appears is used.
TEST_F(GpioTest, WithoutDeviceCallsFailQuietlyUntilItAppears) {
  fake_clock_install();
  EXPECT_EQ(gpio_init(), -1);
  EXPECT_EQ(log.count("SYSERROR"), 1);
  EXPECT_EQ(write_gpio(1, 1), -1);
  EXPECT_EQ(read_gpio(1), -1);
  EXPECT_EQ(write_gpio(2, 0), -1);
  EXPECT_EQ(log.count("SYSERROR"), 2);
  EXPECT_EQ(log.count("\n"), 2);
  fake_clock_advance_ms(60000);
  EXPECT_EQ(read_gpio(1), -1);
  EXPECT_EQ(log.count("SYSERROR"), 3);

  TestGpioController gpio;
  ASSERT_TRUE(gpio.ok());
  EXPECT_EQ(read_gpio(1), -1);  // tried less than a second ago
  fake_clock_advance_ms(1000);
  EXPECT_EQ(read_gpio(1), 1);
  EXPECT_EQ(write_gpio(2, 0), 0);
  EXPECT_EQ(log.count("SYSERROR"), 3);
  fake_clock_uninstall();
}

TEST_F(GpioTest, DeviceThatRejectsTheRequestFails) {
  // A character device that opens read-write but knows neither request.
  root.mkdirs("dev");
  ASSERT_EQ(symlink("/dev/null", platform_path(PlatformPath::Gpio)), 0);
  ASSERT_GE(gpio_init(), 0);
  EXPECT_EQ(read_gpio(1), -1);
  EXPECT_EQ(read_gpio(1), -1);
  EXPECT_EQ(log.count("SYSERROR"), 1);  // the same failure again is not repeated
  // Under an emulator the two requests may fail with different errors.
  EXPECT_EQ(write_gpio(1, 0), -1);
  EXPECT_LE(log.count("SYSERROR"), 2);
}

// A controller that answers after the limit: the request that gave up
// fails, and the next one gets its own answer, never the late one, whether
// that came before the next request or while it waits.
TEST_F(GpioTest, AnswerAfterTheLimitIsNotTakenForTheNextRequest) {
  TestGpioController gpio;
  ASSERT_GE(gpio_init(), 0);
  gpio.set_level(5, 0);
  gpio.set_level(6, 1);

  gpio.set_answer_delay_ms(1300);
  EXPECT_EQ(read_gpio(5), -1);                                  // gives up after 1 s
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the late answer is there
  gpio.set_answer_delay_ms(0);
  EXPECT_EQ(read_gpio(6), 1);

  gpio.set_answer_delay_ms(1300);
  EXPECT_EQ(read_gpio(5), -1);
  gpio.set_answer_delay_ms(0);
  EXPECT_EQ(read_gpio(6), 1);  // the late answer comes 300 ms into this wait
  EXPECT_EQ(gpio.reads(), 4);
}

TEST_F(GpioTest, ControllerErrorSilentAndGone) {
  TestGpioController gpio;
  ASSERT_GE(gpio_init(), 0);

  gpio.fail_with(EPERM);
  errno = 0;
  EXPECT_EQ(write_gpio(5, 1), -1);
  EXPECT_EQ(read_gpio(5), -1);
  EXPECT_EQ(log.count("SYSERROR"), 1);
  EXPECT_NE(log.text().find(strerror(EPERM)), std::string::npos) << log.text();
  EXPECT_TRUE(gpio.writes().empty());
  // A result word that is no error number is a malformed answer.
  log.clear();
  for (int err : {INT32_MIN, 70000}) {  // result words INT32_MIN and -70000
    gpio.fail_with(err);
    EXPECT_EQ(read_gpio(5), -1);
  }
  EXPECT_EQ(log.count(strerror(EIO)), 1) << log.text();
  gpio.fail_with(0);
  EXPECT_EQ(read_gpio(5), 1);

  log.clear();
  gpio.set_silent(true);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read_gpio(5), -1);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
  EXPECT_NE(log.text().find(strerror(ETIMEDOUT)), std::string::npos) << log.text();
  // The late answer of the timed-out read is not taken for the next one.
  gpio.set_silent(false);
  gpio.set_level(6, 0);
  EXPECT_EQ(read_gpio(6), 0);

  // A controller that closed the connection (restarted) is connected to
  // again at once, and the request goes through on the new connection.
  log.clear();
  int before = gpio.accepted();
  gpio.drop_clients();
  EXPECT_EQ(read_gpio(6), 0);
  EXPECT_EQ(write_gpio(6, 1), 0);
  EXPECT_EQ(gpio.accepted(), before + 1);
  EXPECT_EQ(log.text(), "");
}

TEST_F(GpioTest, ControllerServesSeveralClients) {
  TestGpioController gpio;
  ASSERT_GE(gpio_init(), 0);
  int other = gpio_connect_client(gpio.path());
  ASSERT_GE(other, 0);
  EXPECT_EQ(write_gpio(1, 0), 0);
  EXPECT_EQ(gpio_client_request(other, GPIO_WRITE, 2, 1), 1);  // the level echoed
  EXPECT_EQ(gpio_client_request(other, GPIO_READ, 3, 0xFF), 1);
  EXPECT_EQ(write_gpio(4, 0), 0);
  close(other);
  std::vector<TestGpioController::Write> want = {{1, 0}, {2, 1}, {4, 0}};
  EXPECT_EQ(gpio.writes(), want);
  EXPECT_EQ(gpio.accepted(), 2);
}

// Posted writes go out without waiting; the controller sees them and the
// reads and waited writes between them in the order they were made, and
// each read gets its own answer, past any number of posted writes.
TEST_F(GpioTest, PostedWritesKeepTheOrderAndReadsGetTheirOwnAnswer) {
  TestGpioController gpio;
  ASSERT_GE(gpio_init(), 0);
  gpio.set_level(3, 0);
  std::vector<TestGpioController::Write> want;
  for (uint32_t id = 100; id < 300; id++) {  // more than are ever outstanding
    EXPECT_EQ(post_gpio(id, id & 1), 0);
    want.push_back({id, static_cast<int>(id & 1)});
  }
  EXPECT_EQ(read_gpio(3), 0);
  EXPECT_EQ(post_gpio(4, 1), 0);
  EXPECT_EQ(write_gpio(5, 0), 0);
  EXPECT_EQ(post_gpio(6, 0x100), 0);  // only the low byte is sent
  EXPECT_EQ(read_gpio(7), 1);
  EXPECT_EQ(post_gpio(8, 1), 0);
  want.insert(want.end(), {{4, 1}, {5, 0}, {6, 0}, {8, 1}});
  EXPECT_EQ(gpio.writes(), want);
  EXPECT_EQ(gpio.reads(), 2);
  gpio_flush();
  EXPECT_EQ(log.text(), "");
}

// A posted write that fails is logged when its answer is read, with the
// line write_gpio gives; the same failure again within a minute is not.
TEST_F(GpioTest, PostedWriteThatFailsIsLoggedAsAWaitedOne) {
  fake_clock_install();
  TestGpioController gpio;
  ASSERT_GE(gpio_init(), 0);
  gpio.fail_with(EPERM);
  EXPECT_EQ(write_gpio(5, 1), -1);
  std::string waited = log.text();
  log.clear();
  EXPECT_NE(waited.find("  SYSERROR: write_gpio(): gpio.cc: "), std::string::npos) << waited;
  EXPECT_NE(waited.find(strerror(EPERM)), std::string::npos) << waited;

  fake_clock_advance_ms(60000);
  EXPECT_EQ(post_gpio(5, 1), 0);
  EXPECT_EQ(post_gpio(6, 1), 0);
  EXPECT_EQ(log.text(), "");  // not read yet
  gpio_flush();
  EXPECT_EQ(log.text(), waited);
  gpio.fail_with(0);
  EXPECT_EQ(read_gpio(5), 1);
  EXPECT_TRUE(gpio.writes().empty());
  fake_clock_uninstall();
}

// A controller that stops answering part-way is waited for once, not once
// per write: the writes behind the one that gave up fail with it, one line
// for all, and the next read gets its own answer.
TEST_F(GpioTest, ControllerThatStopsAnsweringMidSequence) {
  TestGpioController gpio;
  ASSERT_GE(gpio_init(), 0);
  EXPECT_EQ(post_gpio(1, 1), 0);
  EXPECT_EQ(post_gpio(2, 1), 0);
  gpio.set_silent(true);
  for (uint32_t id = 3; id <= 5; id++) EXPECT_EQ(post_gpio(id, 0), 0);
  auto t0 = std::chrono::steady_clock::now();
  gpio_flush();
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  EXPECT_EQ(log.count("SYSERROR: write_gpio()"), 1) << log.text();
  EXPECT_NE(log.text().find(strerror(ETIMEDOUT)), std::string::npos) << log.text();
  std::vector<TestGpioController::Write> want = {{1, 1}, {2, 1}};
  EXPECT_EQ(gpio.writes(), want);
  gpio.set_silent(false);
  gpio.set_level(6, 0);
  EXPECT_EQ(read_gpio(6), 0);
}

// A controller that closed the connection with posted writes unanswered
// (it restarted) gets them again, in order, on a new connection.
TEST_F(GpioTest, PostedWritesLeftUnansweredGoAgainOnANewConnection) {
  TestGpioController gpio;
  ASSERT_GE(gpio_init(), 0);
  EXPECT_EQ(post_gpio(1, 1), 0);
  gpio.set_silent(true);
  EXPECT_EQ(post_gpio(2, 0), 0);
  EXPECT_EQ(post_gpio(3, 1), 0);
  gpio.drop_clients();
  gpio.set_silent(false);
  int before = gpio.accepted();
  EXPECT_EQ(post_gpio(4, 0), 0);  // meets the closed connection
  gpio_flush();
  std::vector<TestGpioController::Write> want = {{1, 1}, {2, 0}, {3, 1}, {4, 0}};
  EXPECT_EQ(gpio.writes(), want);
  EXPECT_EQ(gpio.accepted(), before + 1);
  EXPECT_EQ(log.text(), "");
}

// Lines read together give what each read alone gives, after the posted
// writes' answers; a controller that closed the connection is connected to
// again and the lines asked anew; one that fails a line fails it alone.
TEST_F(GpioTest, LinesReadTogetherAsEachAlone) {
  TestGpioController gpio;
  ASSERT_GE(gpio_init(), 0);
  gpio.set_level(3, 0);
  gpio.set_level(4, TestGpioController::UNSTORED);
  const uint32_t ids[] = {3, 9, 4, 3, 0};
  const int want[] = {0, 1, 255, 0, 1};
  int levels[5] = {};
  EXPECT_EQ(post_gpio(7, 1), 0);
  read_gpio_each(ids, 5, levels);
  EXPECT_EQ(std::vector<int>(levels, levels + 5), std::vector<int>(want, want + 5));
  EXPECT_EQ(gpio.writes(), (std::vector<TestGpioController::Write>{{7, 1}}));
  EXPECT_EQ(gpio.reads(), 5);

  int before = gpio.accepted();
  gpio.drop_clients();
  read_gpio_each(ids, 5, levels);
  EXPECT_EQ(std::vector<int>(levels, levels + 5), std::vector<int>(want, want + 5));
  EXPECT_EQ(gpio.accepted(), before + 1);
  EXPECT_EQ(log.text(), "");

  gpio.fail_with(EPERM);
  read_gpio_each(ids, 2, levels);
  EXPECT_EQ(levels[0], -1);
  EXPECT_EQ(levels[1], -1);
  EXPECT_EQ(log.count("SYSERROR: read_gpio()"), 1) << log.text();
  gpio.fail_with(0);
  read_gpio_each(ids, 2, levels);
  EXPECT_EQ(levels[0], 0);
  EXPECT_EQ(levels[1], 1);
}

}  // namespace
