// Card detection and the power sequences: what the slot's lines, status keys
// and the server see.
#include "link/cli_fixture.h"

namespace {

using clitest::Channel;
using clitest::PWD_PIN;
using clitest::RST_PIN;
using clitest::types_of;
using clitest::UdpPeer;
using Writes = std::vector<TestGpioController::Write>;

class CliPower : public clitest::CliTest {};

TEST_F(CliPower, CardAnsweringAt300msGoesOnlineOnce) {
  UdpPeer server;
  Channel ch(3);
  ch.serve_to(server);
  handle_simrst(ch.cli);
  // The reset line is released 250 ms into the reset, so 300 ms has the card answering 50 ms
  // later, with nothing sent so far.
  fake_time_passes(300);
  ASSERT_EQ(key("S%d_OL", 3), "0");
  ASSERT_TRUE(server.drain().empty());

  sim_detected(ch.cli);  // the answer-to-reset begins
  EXPECT_EQ(key("S%d_OL", 3), "1");
  EXPECT_EQ(ch.cli->sim_insert, 1);
  EXPECT_EQ(log_->count("SIM3 Inserted"), 1);
  EXPECT_EQ(types_of(server.drain()), (std::vector<int>{MSG_KEEPALIVE}));

  // A second read beginning with 0x3B changes nothing and sends nothing.
  clear_key("S%d_OL", 3);
  // sim_insert is already 1, so this call returns right after stopping the timer; the unset key
  // would reveal a second write.
  sim_detected(ch.cli);
  EXPECT_EQ(key("S%d_OL", 3), "(unset)");
  EXPECT_EQ(log_->count("SIM3 Inserted"), 1);
  fake_time_passes(19);
  EXPECT_TRUE(server.drain().empty());
  // Put back by hand so that the last check can tell whether anything overwrites the key later.
  setenv("S3_OL", "1", 1);

  // The keepalive's repeat; then nothing at 2000 ms.
  fake_time_passes(1);
  EXPECT_EQ(types_of(server.drain()), (std::vector<int>{MSG_KEEPALIVE}));
  // This runs past the 2000 ms limit for a card to answer. sim_detected stopped that timer, so the
  // slot stays online.
  fake_time_passes(2000);
  EXPECT_FALSE(log_->has("no sim detected"));
  EXPECT_EQ(ch.cli->sim_insert, 1);
  EXPECT_EQ(key("S%d_OL", 3), "1");
  EXPECT_TRUE(server.drain().empty());
}

TEST_F(CliPower, PowerOnReportsThenResets) {
  struct Case {
    uint8_t dev_ch_en;
    int sim_insert;  // a card detected before the power-on
    // The keepalive is expected only with sim_insert 1: cli_power_on calls keepAlive every time,
    // but without a card it sends nothing.
    std::vector<int> reports;
  } cases[] = {
      {0, 0, {MSG_SIM_ON}},
      {1, 0, {MSG_DEV_ON, MSG_SIM_ON}},
      {1, 1, {MSG_KEEPALIVE, MSG_DEV_ON, MSG_SIM_ON}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "dev_ch_en " << int(c.dev_ch_en) << " sim_insert " << c.sim_insert);
    timer_queue_reset();
    gpio_->clear_writes();
    log_->clear();
    UdpPeer server;
    Channel ch(8);
    ch.serve_to(server);
    ch.cli->sim_insert = c.sim_insert;
    dev_ch_en = c.dev_ch_en;

    cli_power_on(ch.cli);
    // Read before the fake clock moves, so repeats of these reports are not in the list.
    EXPECT_EQ(types_of(server.drain()), c.reports);
    // Powered first, then the reset sequence: off and held in reset.
    EXPECT_EQ(gpio_->writes(), (Writes{{PWD_PIN, 0}, {PWD_PIN, 1}, {RST_PIN, 0}}));
    EXPECT_EQ(log_->count("cli8 sim resetting"), 1);
    EXPECT_EQ(ch.cli->resetting, 1);
    fake_time_passes(250);
    // The first 0 is written when the reset starts, the second when power returns at 200 ms, and
    // the 1 releases the card at 250 ms.
    EXPECT_EQ(gpio_->writes_of(RST_PIN), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(key("S%d_P", 8), "1");
  }
}

TEST_F(CliPower, PowerOffReportsAndWritesBothKeysEveryTime) {
  UdpPeer server;
  Channel ch(9);
  ch.serve_to(server);
  ch.card_in();
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "slot on" : "slot already off");
    // Neither key is ever set to "x" by the code, so finding "0" below proves a write even when
    // the slot was already off.
    setenv("S9_P", "x", 1);
    setenv("S9_OL", "x", 1);
    gpio_->clear_writes();

    cli_power_off(ch.cli);
    EXPECT_EQ(types_of(server.drain()), (std::vector<int>{MSG_SIM_OFF}));
    EXPECT_EQ(key("S%d_P", 9), "0");
    EXPECT_EQ(key("S%d_OL", 9), "0");
    EXPECT_EQ(gpio_->writes(), (Writes{{PWD_PIN, 1}, {RST_PIN, 0}}));
    EXPECT_EQ(ch.cli->sim_insert, 0);
    EXPECT_EQ(ch.cli->sim_pw, 0);
    fake_time_passes(20);
    EXPECT_EQ(types_of(server.drain()), (std::vector<int>{MSG_SIM_OFF}));  // its repeat
  }
}

TEST_F(CliPower, PowerOffDuringAResetStaysOff) {
  UdpPeer server;
  Channel ch(10);
  ch.serve_to(server);
  handle_simrst(ch.cli);
  fake_time_passes(100);

  cli_power_off(ch.cli);
  // Drops the writes of the power-off itself; whatever is recorded from here on could only come
  // from the cancelled reset.
  gpio_->clear_writes();
  fake_time_passes(2500);
  // Neither powered at 200 ms nor released at 250 ms.
  EXPECT_TRUE(gpio_->writes().empty());
  EXPECT_EQ(key("S%d_P", 10), "0");
  EXPECT_EQ(ch.cli->sim_pw, 0);
  EXPECT_EQ(ch.cli->resetting, 0);
  EXPECT_FALSE(log_->has("no sim detected"));

  // Switching it on again runs a whole reset.
  cli_power_on(ch.cli);
  fake_time_passes(250);
  // PWD_PIN is on at 0. The first write is cli_power_on's own, the next two switch off and hold
  // reset, and the last three are power at 200 ms, reset still held, then release at 250 ms.
  EXPECT_EQ(
      gpio_->writes(),
      (Writes{{PWD_PIN, 0}, {PWD_PIN, 1}, {RST_PIN, 0}, {PWD_PIN, 0}, {RST_PIN, 0}, {RST_PIN, 1}}));
  EXPECT_EQ(key("S%d_P", 10), "1");
}

}  // namespace
