// The slot's reset sequence on the fake clock, against the test GPIO
// controller: every line write with its level, the status keys and flags.
#include "link/cli_fixture.h"

namespace {

using clitest::Bytes;
using clitest::Channel;
using clitest::PWD_PIN;
using clitest::RST_PIN;
using Writes = std::vector<TestGpioController::Write>;

class CliReset : public clitest::CliTest {};

TEST_F(CliReset, TimelineStepByStep) {
  Channel ch(3);
  Cli *cli = ch.cli;
  // A slot in use: card present and powered, PPS window open.
  cli->sim_insert = 1;
  cli->sim_pw = 1;
  cli->pps_window = 1;
  setenv("S3_P", "1", 1);
  setenv("S3_OL", "1", 1);

  handle_simrst(cli);  // 0 ms
  EXPECT_EQ(gpio_->writes(), (Writes{{PWD_PIN, 1}, {RST_PIN, 0}}));
  EXPECT_EQ(key("S%d_P", 3), "0");
  EXPECT_EQ(key("S%d_OL", 3), "0");
  EXPECT_EQ(cli->sim_insert, 0);
  EXPECT_EQ(cli->sim_pw, 0);
  EXPECT_EQ(cli->resetting, 1);
  EXPECT_EQ(cli->pps_window, 0);
  EXPECT_EQ(log_->count("cli3 sim resetting"), 1);

  fake_time_passes(199);
  EXPECT_EQ(gpio_->writes().size(), 2u);
  fake_time_passes(1);  // 200 ms: powered, still held in reset
  EXPECT_EQ(gpio_->writes(), (Writes{{PWD_PIN, 1}, {RST_PIN, 0}, {PWD_PIN, 0}, {RST_PIN, 0}}));
  EXPECT_EQ(key("S%d_P", 3), "1");
  EXPECT_EQ(cli->sim_pw, 1);

  fake_time_passes(49);
  EXPECT_EQ(gpio_->writes().size(), 4u);
  fake_time_passes(1);  // 250 ms: released, the card starts its answer
  EXPECT_EQ(gpio_->writes().back(), (TestGpioController::Write{RST_PIN, 1}));
  EXPECT_EQ(gpio_->writes().size(), 5u);

  fake_time_passes(249);
  EXPECT_EQ(cli->resetting, 1);
  fake_time_passes(1);  // 500 ms: the window ends
  EXPECT_EQ(cli->resetting, 0);

  // No card answered: at 2000 ms one log line, the slot stays powered and
  // offline, nothing is driven.
  fake_time_passes(1499);
  EXPECT_FALSE(log_->has("no sim detected"));
  fake_time_passes(1);
  EXPECT_EQ(log_->count("cli3 no sim detected"), 1);
  EXPECT_EQ(cli->sim_insert, 0);
  EXPECT_EQ(key("S%d_OL", 3), "0");
  EXPECT_EQ(key("S%d_P", 3), "1");
  EXPECT_EQ(gpio_->writes().size(), 5u);
  EXPECT_EQ(timer_run_due(), -1);
}

TEST_F(CliReset, SecondRequestInsideTheWindowOnlyMovesItsEnd) {
  Channel ch(4);
  handle_simrst(ch.cli);
  fake_time_passes(300);
  handle_simrst(ch.cli);  // 300 ms
  EXPECT_EQ(log_->count("cli4 sim resetting"), 2);
  EXPECT_EQ(key("S%d_P", 4), "1");  // the sequence under way is not restarted

  fake_time_passes(499);  // 799 ms
  EXPECT_EQ(ch.cli->resetting, 1);
  fake_time_passes(1);  // 800 ms: 500 ms after the second request
  EXPECT_EQ(ch.cli->resetting, 0);
  EXPECT_EQ(gpio_->writes_of(PWD_PIN), (std::vector<int>{1, 0}));
  EXPECT_EQ(gpio_->writes_of(RST_PIN), (std::vector<int>{0, 0, 1}));
}

TEST_F(CliReset, RequestAfterTheWindowRunsASecondFullSequence) {
  Channel ch(4);
  handle_simrst(ch.cli);
  fake_time_passes(600);
  EXPECT_EQ(key("S%d_P", 4), "1");

  handle_simrst(ch.cli);
  EXPECT_EQ(key("S%d_P", 4), "0");
  EXPECT_EQ(ch.cli->sim_pw, 0);
  fake_time_passes(199);
  EXPECT_EQ(key("S%d_P", 4), "0");
  fake_time_passes(51);
  EXPECT_EQ(key("S%d_P", 4), "1");
  EXPECT_EQ(gpio_->writes_of(PWD_PIN), (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(gpio_->writes_of(RST_PIN), (std::vector<int>{0, 0, 1, 0, 0, 1}));
}

// A server message carrying card data with the given sequence number.
Bytes sim_data(uint32_t seq, Bytes body) {
  Bytes msg(FRAME_HEADER_SIZE);
  frame_sign(msg.data(), 1, MSG_SIM_DATA, seq, "123");
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

TEST_F(CliReset, ResetDropsEverythingQueued) {
  clitest::UdpPeer server;
  Channel ch(6);
  ch.serve_to(server);
  Cli *cli = ch.cli;

  // Two reports sent, their repeats pending.
  sim_state_report(cli, MSG_SIM_ON);
  sim_state_report(cli, MSG_SIM_OFF);
  ASSERT_EQ(server.drain().size(), 2u);
  ASSERT_EQ(cli->rsmsg_list->count, 2);
  // Three downlink sequence numbers remembered.
  for (uint32_t s : {7u, 8u, 9u}) {
    Bytes m = sim_data(s, {0xA0, static_cast<uint8_t>(s)});
    cli_dispatch(cli, m.data(), static_cast<int>(m.size()));
  }
  ASSERT_EQ(cli->msg_list->count, 3);
  // 20 card bytes waiting to go up, 7 waiting for the card.
  for (int i = 0; i < 20; i++) cli->net_buf[i] = static_cast<uint8_t>(0x90 + i);
  cli->net_len = 20;
  timer_start(cli->net_write_timer, -1);
  ring_clear(&cli->sim_ring);
  for (int i = 0; i < 7; i++) ring_put(&cli->sim_ring, static_cast<uint8_t>(0x40 + i));

  handle_simrst(cli);
  EXPECT_EQ(cli->rsmsg_list->count, 0);
  EXPECT_EQ(cli->msg_list->count, 0);
  EXPECT_EQ(cli->net_len, 0);
  EXPECT_EQ(ring_count(&cli->sim_ring), 0);

  // A copy of a forgotten number is new again and reaches the card.
  Bytes copy = sim_data(8, {0xA0, 0xC0});
  cli_dispatch(cli, copy.data(), static_cast<int>(copy.size()));
  EXPECT_EQ(cli->msg_list->count, 1);

  fake_time_passes(2500);
  EXPECT_TRUE(server.drain().empty());  // no repeat, no card data went up
  EXPECT_EQ(*ch.written, (Bytes{0xA0, 0xC0}));
}

// A command held for the card's acknowledgement ends with the reset: its
// release never fires, and the writer is free for what follows the new
// answer-to-reset (a PPS request must go through its rewrite, not out as
// the old command's data).
TEST_F(CliReset, ResetEndsAHeldCommand) {
  Channel ch(7);
  static int released;
  released = 0;
  ch.uart->write_data_timer = timer_new(
      500, nullptr, [](void *) { ++released; }, "write_data");
  ch.uart->wait_ack = 1;
  timer_start(ch.uart->write_data_timer, -1);
  fake_time_passes(100);
  handle_simrst(ch.cli);
  EXPECT_EQ(ch.uart->wait_ack, 0);
  EXPECT_FALSE(timer_armed(ch.uart->write_data_timer));
  fake_time_passes(1000);
  EXPECT_EQ(released, 0);
  timer_free(ch.uart->write_data_timer);
  ch.uart->write_data_timer = nullptr;
}

}  // namespace
