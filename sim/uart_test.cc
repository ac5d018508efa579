// The SIM device relay against a pseudo-terminal standing in for the card's
// device node: the test plays the card on the master side, the relay opens
// the slave through dev/tav1 under a temporary platform root.
#include "sim/uart.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/cli_fixture.h"
#include "link/protocol.h"
#include "runtime/app.h"
#include "runtime/clock_testutil.h"
#include "runtime/log.h"
#include "runtime/log_testutil.h"
#include "runtime/pty_testutil.h"
#include "runtime/root_testutil.h"
#include "runtime/timer.h"
#include "runtime/utils.h"
#include "runtime/skip_testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Standard output (traces) or standard error (the log, perror) captured.
using Capture = LogCapture;

template <class Case>
std::string param_name(const ::testing::TestParamInfo<Case> &param) {
  return param.param.name;
}

class UartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_clock_install();
    start_ms_ = fake_clock_now_us() / 1000;
    timer_queue_reset();
    app_reset();
    trace_level = 0;

    tmp_root_ = std::make_unique<tavtest::TempRoot>();
    root_ = tmp_root_->path();
    ASSERT_EQ(mkdir((root_ + "/dev").c_str(), 0700), 0);

    node_ = root_ + "/dev/tav1";
    master_ = pty_card(node_, &slave_);
    ASSERT_GE(master_, 0);
    fcntl(master_, F_SETFL, O_NONBLOCK);

    uart_ = uart_create(1);
    ASSERT_NE(uart_, nullptr);

    // Channel 1001 without a connection; its batches go to record_batch.
    cli_ = tavtest::test_cli_new(1, {.uart = uart_,
                                     .net_type = NET_TYPE_TCP,
                                     .configured_id = 1,
                                     .test_pins = false,
                                     .in_table = false});
    cli_->net_write_timer->handler = record_batch;
    cli_->net_write_timer->context = this;
  }

  void TearDown() override {
    tavtest::test_cli_free(cli_);
    if (uart_ != nullptr) {
      app_unwatch(uart_->fd, uart_, uart_callback);
      close(uart_->fd);
      timer_free(uart_->pps_timer);
      timer_free(uart_->write_data_timer);
      timer_free(uart_->write_timer);
      free(uart_);
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    tmp_root_.reset();
    trace_level = 0;
    timer_queue_reset();
    app_reset();
    fake_clock_uninstall();
  }

  // Stands in for the uplink sender: keeps each batch and empties it.
  static void record_batch(void *self) {
    UartTest *t = static_cast<UartTest *>(self);
    timer_stop(t->cli_->net_write_timer);
    t->batches_.emplace_back(t->cli_->net_buf, t->cli_->net_buf + t->cli_->net_len);
    t->batch_times_ms_.push_back(fake_clock_now_us() / 1000 - t->start_ms_);
    t->cli_->net_len = 0;
  }

  // Bytes from the server for the card, as the inbound handler queues them.
  void queue(const Bytes &bytes) {
    for (uint8_t b : bytes) ring_put(&cli_->sim_ring, b);
    timer_start(uart_->write_timer, -1);
  }

  // What the card has received: waits for `expect` bytes, then briefly for
  // any beyond them.
  Bytes card_received(size_t expect) {
    Bytes got;
    for (int wait_ms = 2000; got.size() < expect;) {
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, wait_ms) <= 0) break;
      read_available(&got);
    }
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) read_available(&got);
    return got;
  }

  void read_available(Bytes *got) {
    uint8_t buf[1024];
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0) got->insert(got->end(), buf, buf + n);
  }

  // The card sends one read's worth; the loop dispatches it to the relay.
  void card_sends(const Bytes &bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    struct pollfd p = {uart_->fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // The terminal may hand a long write over in more than one read.
    do {
      app_poll_once(0);
    } while (poll(&p, 1, 5) == 1);
  }

  void card_answers_reset() {
    card_sends({0x3B, 0x9F, 0x95});
    cli_->net_len = 0;
    timer_stop(cli_->net_write_timer);
  }

  Bytes batch() const { return Bytes(cli_->net_buf, cli_->net_buf + cli_->net_len); }

  std::unique_ptr<tavtest::TempRoot> tmp_root_;
  std::string root_, node_;
  int master_ = -1, slave_ = -1;
  Uart *uart_ = nullptr;
  Cli *cli_ = nullptr;
  std::vector<Bytes> batches_;
  std::vector<int64_t> batch_times_ms_;
  int64_t start_ms_ = 0;
};

TEST_F(UartTest, OpensTheSlotNodeUnderTheRootAndWatchesIt) {
  EXPECT_EQ(uart_->index, 1);
  EXPECT_EQ(uart_->wait_ack, 0);
  EXPECT_FALSE(timer_armed(uart_->write_timer));
  EXPECT_EQ(uart_->write_timer->period, 50u);
  EXPECT_EQ(uart_->write_data_timer->period, 500u);
  EXPECT_EQ(uart_->pps_timer->period, 500u);
  EXPECT_STREQ(uart_->pps_timer->name, "pps_no_response");
  // The node is the terminal: what the relay writes reaches the master.
  ASSERT_EQ(write(uart_->fd, "\x01", 1), 1);
  EXPECT_EQ(card_received(1), Bytes{0x01});
}

TEST_F(UartTest, TerminalNodeIsPutInRawMode) {
  struct termios cooked;
  ASSERT_EQ(tcgetattr(slave_, &cooked), 0);
  cooked.c_lflag |= ICANON | ECHO;
  cooked.c_iflag |= ICRNL;
  cooked.c_oflag |= OPOST | ONLCR;
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &cooked), 0);
  Uart *again = uart_create(1);
  ASSERT_NE(again, nullptr);
  app_unwatch(again->fd, again, uart_callback);

  // A line end in the card's bytes goes through as it is, without waiting
  // for a line and without an echo.
  ASSERT_EQ(write(again->fd, "\x0a\x0d", 2), 2);
  EXPECT_EQ(card_received(2), (Bytes{0x0A, 0x0D}));
  ASSERT_EQ(write(master_, "\x0d\x3f", 2), 2);
  uint8_t got[4];
  struct pollfd p = {again->fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_EQ(read(again->fd, got, sizeof got), 2);
  EXPECT_EQ(Bytes(got, got + 2), (Bytes{0x0D, 0x3F}));
  EXPECT_EQ(card_received(0), Bytes{});

  close(again->fd);
  timer_free(again->pps_timer);
  timer_free(again->write_data_timer);
  timer_free(again->write_timer);
  free(again);
}

TEST_F(UartTest, MissingNodeGivesNoRecord) {
  Capture err(2);
  EXPECT_EQ(uart_create(7), nullptr);
  std::string text = err.text();
  EXPECT_NE(text.find("open " + root_ + "/dev/tav7"), std::string::npos) << text;
  EXPECT_NE(text.find("open /dev/tavx: No such file or directory\n"), std::string::npos) << text;
}

TEST_F(UartTest, WritesChunksOfFiveFiftyMillisecondsApart) {
  queue({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  fake_time_passes(49);
  EXPECT_EQ(card_received(0), Bytes{});
  fake_time_passes(1);
  EXPECT_EQ(card_received(5), (Bytes{1, 2, 3, 4, 5}));
  fake_time_passes(50);
  EXPECT_EQ(card_received(5), (Bytes{6, 7, 8, 9, 10}));
  fake_time_passes(50);
  EXPECT_EQ(card_received(2), (Bytes{11, 12}));
  fake_time_passes(50);
  EXPECT_EQ(card_received(0), Bytes{});
  EXPECT_FALSE(timer_armed(uart_->write_timer));  // asleep until more is queued
}

// SELECT with two bytes of file id: the header goes alone, its data waits.
struct Release {
  const char *name;
  Bytes card;  // the card's answer to the header; empty: silence
  int after_ms;
};
void PrintTo(const Release &c, std::ostream *os) { *os << c.name; }

class HeaderHold : public UartTest, public ::testing::WithParamInterface<Release> {};

TEST_P(HeaderHold, DataFollowsTheAcknowledgementOrTheTimeout) {
  queue({0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00});
  fake_time_passes(50);
  EXPECT_EQ(card_received(5), (Bytes{0xA0, 0xA4, 0x00, 0x00, 0x02}));
  EXPECT_EQ(uart_->wait_ack, 1);
  EXPECT_EQ(uart_->last_ins, 0xA4);
  fake_time_passes(100);  // the writer idles while the command is held
  EXPECT_EQ(card_received(0), Bytes{});

  if (!GetParam().card.empty()) card_sends(GetParam().card);
  fake_time_passes(GetParam().after_ms);
  EXPECT_EQ(card_received(2), (Bytes{0x3F, 0x00}));
  EXPECT_EQ(uart_->wait_ack, 0);
  EXPECT_EQ(cli_->net_len, 0);  // the acknowledgement is not sent up
  fake_time_passes(600);
  EXPECT_EQ(card_received(0), Bytes{});
}

INSTANTIATE_TEST_SUITE_P(Release, HeaderHold,
                         ::testing::Values(Release{"LoneA4", {0xA4}, 0},
                                           Release{"NullThenA4", {0x60, 0xA4}, 0},
                                           Release{"Silence", {}, 400}),
                         param_name<Release>);

// Every command's data follows the card's acknowledgement with that
// command's INS, which the server sees as it comes (only SELECT's is kept
// back).
struct Ack {
  const char *name;
  uint8_t ins;
  Bytes card;
};
void PrintTo(const Ack &c, std::ostream *os) { *os << c.name; }

class AckRelease : public UartTest, public ::testing::WithParamInterface<Ack> {};

TEST_P(AckRelease, DataFollowsTheCommandsOwnIns) {
  const uint8_t ins = GetParam().ins;
  queue({0xA0, ins, 0x00, 0x00, 0x03, 0x11, 0x22, 0x33});
  fake_time_passes(50);
  EXPECT_EQ(card_received(5), (Bytes{0xA0, ins, 0x00, 0x00, 0x03}));
  card_sends(GetParam().card);
  EXPECT_EQ(card_received(3), (Bytes{0x11, 0x22, 0x33}));
  EXPECT_EQ(uart_->wait_ack, 0);
  EXPECT_FALSE(timer_armed(uart_->write_data_timer));
  EXPECT_EQ(batch(), Bytes{ins});
}

INSTANTIATE_TEST_SUITE_P(Commands, AckRelease,
                         ::testing::Values(Ack{"UpdateBinary", 0xD6, {0xD6}},
                                           Ack{"UpdateRecordAfterNull", 0xDC, {0x60, 0xDC}},
                                           Ack{"VerifyChv", 0x20, {0x20}},
                                           Ack{"RunGsmAlgorithm", 0x88, {0x88}}),
                         param_name<Ack>);

// A status word in place of the acknowledgement: the card refused the
// header. Its data never reaches the card (where data beginning with A0
// would run as a command), the status word goes to the server, and the
// next command is written as usual.
struct Refusal {
  const char *name;
  Bytes card;
};
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class HeaderRefused : public UartTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(HeaderRefused, HeldDataIsDropped) {
  queue({0xA0, 0xD6, 0x00, 0x00, 0x06, 0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F});
  fake_time_passes(50);
  EXPECT_EQ(card_received(5), (Bytes{0xA0, 0xD6, 0x00, 0x00, 0x06}));
  card_sends(GetParam().card);
  EXPECT_EQ(batch(), GetParam().card);
  EXPECT_EQ(uart_->wait_ack, 0);
  EXPECT_FALSE(timer_armed(uart_->write_data_timer));
  fake_time_passes(1000);
  EXPECT_EQ(card_received(0), Bytes{});

  queue({0xA0, 0xB0, 0x00, 0x00, 0x02});
  fake_time_passes(50);
  EXPECT_EQ(card_received(5), (Bytes{0xA0, 0xB0, 0x00, 0x00, 0x02}));
}

INSTANTIATE_TEST_SUITE_P(StatusWords, HeaderRefused,
                         ::testing::Values(Refusal{"WrongLength", {0x67, 0x00}},
                                           Refusal{"NotFound", {0x6A, 0x82}},
                                           Refusal{"SecurityStatus", {0x98, 0x04}},
                                           Refusal{"Sw1Alone", {0x94}},
                                           Refusal{"AfterNull", {0x60, 0x6B, 0x00}}),
                         param_name<Refusal>);

// Any other byte is the card's own output; the data waits the full 500 ms.
TEST_F(UartTest, HeldDataWaitsTheFullTimeout) {
  queue({0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00});
  fake_time_passes(50);
  card_received(5);
  card_sends({0x12});
  EXPECT_EQ(batch(), Bytes{0x12});
  fake_time_passes(499);
  EXPECT_EQ(card_received(0), Bytes{});
  fake_time_passes(1);
  EXPECT_EQ(card_received(2), (Bytes{0x3F, 0x00}));
}

TEST_F(UartTest, HeaderWithNothingBehindItIsNotHeld) {
  queue({0xA0, 0xF2, 0x00, 0x00, 0x16});
  fake_time_passes(50);
  EXPECT_EQ(card_received(5), (Bytes{0xA0, 0xF2, 0x00, 0x00, 0x16}));
  EXPECT_EQ(uart_->wait_ack, 0);
  EXPECT_FALSE(timer_armed(uart_->write_data_timer));
  EXPECT_EQ(uart_->last_ins, 0xF2);
}

struct NullCase {
  const char *name;
  Bytes read;
  Bytes forwarded;
};
void PrintTo(const NullCase &c, std::ostream *os) { *os << c.name; }

class NullBytes : public UartTest, public ::testing::WithParamInterface<NullCase> {};

TEST_P(NullBytes, AfterReadBinaryHeader) {
  queue({0xA0, 0xB0, 0x00, 0x00, 0x02});
  fake_time_passes(50);
  card_received(5);
  card_sends(GetParam().read);
  EXPECT_EQ(batch(), GetParam().forwarded);
  EXPECT_EQ(timer_armed(cli_->net_write_timer), !GetParam().forwarded.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Reads, NullBytes,
    ::testing::Values(NullCase{"LoneNull", {0x60}, {}},
                      NullCase{"NullBeforeIns", {0x60, 0xB0, 0x12, 0x34}, {0xB0, 0x12, 0x34}},
                      NullCase{"NullBeforeStatus", {0x60, 0x90, 0x00}, {0x60, 0x90, 0x00}},
                      NullCase{"InsWithoutNull", {0xB0, 0x12}, {0xB0, 0x12}}),
    param_name<NullCase>);

// A chunk that is no command header ends the pairing of the card's NULL with
// the last header's INS: a later 60 and that old INS go up whole.
TEST_F(UartTest, NullAndOldInsGoUpWholeAfterAChunkThatIsNoHeader) {
  queue({0xA0, 0xB0, 0x00, 0x00, 0x02});
  fake_time_passes(50);
  card_received(5);
  queue({0x00, 0x11, 0x22});
  fake_time_passes(50);
  EXPECT_EQ(card_received(3), (Bytes{0x00, 0x11, 0x22}));
  card_sends({0x60, 0xB0});
  EXPECT_EQ(batch(), (Bytes{0x60, 0xB0}));
}

struct PpsCase {
  const char *name;
  Bytes before;  // written as a chunk of its own first
  Bytes sent;
  Bytes reaches_card;
};
void PrintTo(const PpsCase &c, std::ostream *os) { *os << c.name; }

class PpsRewrite : public UartTest, public ::testing::WithParamInterface<PpsCase> {};

TEST_P(PpsRewrite, AfterAnswerToReset) {
  card_answers_reset();
  if (!GetParam().before.empty()) {
    queue(GetParam().before);
    fake_time_passes(50);
    EXPECT_EQ(card_received(GetParam().before.size()), GetParam().before);
  }
  queue(GetParam().sent);
  fake_time_passes(50);
  EXPECT_EQ(card_received(GetParam().reaches_card.size()), GetParam().reaches_card);
}

INSTANTIATE_TEST_SUITE_P(Requests, PpsRewrite,
                         ::testing::Values(PpsCase{"RateRequestRewritten",
                                                   {},
                                                   {0xFF, 0x10, 0x95, 0x7A},
                                                   {0xFF, 0x10, 0x11, 0xFE}},
                                           PpsCase{"DoubleFfPassesUnchanged",
                                                   {},
                                                   {0xFF, 0xFF, 0x10, 0x95, 0x7A},
                                                   {0xFF, 0xFF, 0x10, 0x95, 0x7A}},
                                           PpsCase{"AfterDefaultRequestUnchanged",
                                                   {0xFF, 0x00, 0xFF},
                                                   {0xFF, 0x10, 0x95, 0x7A},
                                                   {0xFF, 0x10, 0x95, 0x7A}},
                                           PpsCase{"SplitAcrossChunks",
                                                   {0x00, 0x00, 0x00, 0x00, 0xFF},
                                                   {0x10, 0x95, 0x7A},
                                                   {0x10, 0x11, 0xFE}}),
                         param_name<PpsCase>);

TEST_F(UartTest, CommandDataReachesTheCardUnchanged) {
  card_answers_reset();
  EXPECT_EQ(cli_->pps_window, 1);
  // UPDATE BINARY of nine bytes whose last four look like a PPS request.
  queue({0xA0, 0xD6, 0x00, 0x00, 0x09, 1, 2, 3, 4, 5, 0xFF, 0x10, 0x95, 0x7A});
  fake_time_passes(50);
  EXPECT_EQ(card_received(5), (Bytes{0xA0, 0xD6, 0x00, 0x00, 0x09}));
  EXPECT_EQ(cli_->pps_window, 0);
  card_sends({0xD6});  // released at once by the command's own INS
  EXPECT_EQ(card_received(5), (Bytes{1, 2, 3, 4, 5}));
  fake_time_passes(50);
  EXPECT_EQ(card_received(4), (Bytes{0xFF, 0x10, 0x95, 0x7A}));

  // A PPS request after the next answer-to-reset is rewritten again.
  card_answers_reset();
  queue({0xFF, 0x10, 0x95, 0x7A});
  fake_time_passes(50);
  EXPECT_EQ(card_received(4), (Bytes{0xFF, 0x10, 0x11, 0xFE}));
}

// The terminal side's bytes need not come one request or one command per
// chunk: a command header inside a chunk ends the window as well, while an
// A0 that is a request's own check byte does not.
TEST_F(UartTest, HeaderInsideAChunkEndsTheWindow) {
  card_answers_reset();
  // Default request, then UPDATE BINARY whose data looks like a PPS request.
  queue({0xFF, 0x00, 0xFF, 0xA0, 0xD6, 0x00, 0x00, 0x04, 0xFF, 0x10, 0x22, 0x33});
  fake_time_passes(150);
  EXPECT_EQ(card_received(12),
            (Bytes{0xFF, 0x00, 0xFF, 0xA0, 0xD6, 0x00, 0x00, 0x04, 0xFF, 0x10, 0x22, 0x33}));
  EXPECT_EQ(cli_->pps_window, 0);

  // PPS1 4F has the check byte A0; the request split over two chunks.
  card_answers_reset();
  queue({0x00, 0x00, 0xFF, 0x10, 0x4F, 0xA0});
  fake_time_passes(100);
  EXPECT_EQ(card_received(6), (Bytes{0x00, 0x00, 0xFF, 0x10, 0x11, 0xFE}));
}

// A reset empties the ring behind a request cut between two chunks; the
// recogniser forgets it too, so the next answer's request is read afresh.
TEST_F(UartTest, RequestCutByAResetIsForgottenAtTheNextAnswer) {
  card_answers_reset();
  queue({0x00, 0x00, 0x00, 0xFF, 0x10});
  fake_time_passes(50);
  EXPECT_EQ(card_received(5), (Bytes{0x00, 0x00, 0x00, 0xFF, 0x10}));
  ring_clear(&cli_->sim_ring);  // as the reset leaves the channel
  cli_->pps_window = 0;
  cli_->sim_insert = 0;

  card_answers_reset();
  queue({0xFF, 0x10, 0x95, 0x7A});
  fake_time_passes(50);
  EXPECT_EQ(card_received(4), (Bytes{0xFF, 0x10, 0x11, 0xFE}));
}

TEST_F(UartTest, PpsFilterOutsideTheWindowPassesEverything) {
  cli_->pps_window = 0;
  cli_->pps_state = PpsState::Ff10;
  for (uint8_t b : {0xFF, 0x10, 0x95, 0x7A}) EXPECT_EQ(pps_filter(cli_, b), b);
  EXPECT_EQ(cli_->pps_state, PpsState::None);
}

TEST_F(UartTest, DefaultPpsRequestRepeatedThreeTimes) {
  card_answers_reset();
  queue({0xFF, 0x00, 0xFF});
  fake_time_passes(50);
  EXPECT_EQ(card_received(3), (Bytes{0xFF, 0x00, 0xFF}));
  card_sends({0x60});  // a lone NULL is no answer
  for (int i = 0; i < 3; i++) {
    fake_time_passes(499);
    EXPECT_EQ(card_received(0), Bytes{}) << i;
    fake_time_passes(1);
    EXPECT_EQ(card_received(3), (Bytes{0xFF, 0x00, 0xFF})) << i;
  }
  fake_time_passes(1000);
  EXPECT_EQ(card_received(0), Bytes{});
  EXPECT_FALSE(timer_armed(uart_->pps_timer));
}

TEST_F(UartTest, AnswerEndsTheRepetition) {
  card_answers_reset();
  queue({0xFF, 0x00, 0xFF});
  fake_time_passes(550);
  EXPECT_EQ(card_received(6), (Bytes{0xFF, 0x00, 0xFF, 0xFF, 0x00, 0xFF}));
  card_sends({0xFF, 0x00, 0xFF});
  EXPECT_EQ(batch(), (Bytes{0xFF, 0x00, 0xFF}));
  fake_time_passes(2000);
  EXPECT_EQ(card_received(0), Bytes{});
}

TEST_F(UartTest, DefaultRequestWithMoreBehindItIsNotRepeated) {
  card_answers_reset();
  queue({0xFF, 0x00, 0xFF, 0x12, 0x34});
  fake_time_passes(50);
  EXPECT_EQ(card_received(5), (Bytes{0xFF, 0x00, 0xFF, 0x12, 0x34}));
  EXPECT_FALSE(timer_armed(uart_->pps_timer));
  fake_time_passes(2000);
  EXPECT_EQ(card_received(0), Bytes{});
}

TEST_F(UartTest, AnswerToResetOnlyAtTheStartOfARead) {
  timer_start(cli_->no_sim_detected_timer, -1);
  card_sends({0x90, 0x3B});
  EXPECT_EQ(cli_->sim_insert, 0);
  EXPECT_EQ(cli_->pps_window, 0);
  EXPECT_TRUE(timer_armed(cli_->no_sim_detected_timer));

  card_sends({0x3B, 0x9F});
  EXPECT_EQ(cli_->sim_insert, 1);
  EXPECT_EQ(cli_->pps_window, 1);
  EXPECT_FALSE(timer_armed(cli_->no_sim_detected_timer));
  EXPECT_EQ(batch(), (Bytes{0x90, 0x3B, 0x3B, 0x9F}));  // all of it goes up
}

TEST_F(UartTest, BatchKeeps480BytesAndGoesUp100MsAfterTheLastOne) {
  Bytes first(240), second(240);
  for (int i = 0; i < 240; i++) {
    first[i] = static_cast<uint8_t>(i);
    second[i] = static_cast<uint8_t>(255 - i);
  }
  Capture log(2);
  card_sends(first);
  fake_time_passes(60);
  card_sends(second);
  fake_time_passes(60);
  card_sends({0x55});  // the 481st byte
  std::string text = log.text();
  EXPECT_NE(text.find("cli1001 ooh my god!"), std::string::npos) << text;
  EXPECT_EQ(cli_->net_len, 480);

  fake_time_passes(39);
  EXPECT_TRUE(batches_.empty());
  fake_time_passes(1);  // 100 ms after the 480th byte; the dropped one did not count
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_EQ(batch_times_ms_[0], 160);
  Bytes want = first;
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(batches_[0], want);
}

// The batch handed to the real uplink sender: one MSG_SIM_DATA of 32 + 480
// bytes to the server, the card's bytes behind the header.
TEST_F(UartTest, FullBatchGoesUpAsOneSimDataMessage) {
  struct sockaddr_in addr = {};
  int peer = tavtest::loopback_socket(SOCK_DGRAM, &addr);
  ASSERT_GE(peer, 0);
  cli_->net_type = 0;
  cli_->fd = tavtest::loopback_socket(SOCK_DGRAM);
  cli_->server_addr = addr;
  cli_->server_addr_len = sizeof addr;
  cli_->seq = 17;
  cli_->net_write_timer->handler = [](void *cli) { cli_net_write(static_cast<Cli *>(cli)); };
  cli_->net_write_timer->context = cli_;

  Bytes answer(481);
  for (size_t i = 0; i < answer.size(); i++) answer[i] = static_cast<uint8_t>(i * 3);
  card_sends(answer);
  fake_time_passes(100);

  uint8_t got[1024];
  struct pollfd p = {peer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  ssize_t n = recv(peer, got, sizeof got, MSG_DONTWAIT);
  ASSERT_EQ(n, 512);
  EXPECT_EQ(get_le16(got + 8), MSG_SIM_DATA);
  EXPECT_EQ(get_le32(got + 12), 17u);
  EXPECT_EQ(Bytes(got + 32, got + 512), Bytes(answer.begin(), answer.begin() + 480));
  EXPECT_EQ(cli_->net_len, 0);
  fake_time_passes(20);  // the repeat releases its record
  close(peer);
}

TEST_F(UartTest, QueueInputRefusesAnAppendPast480) {
  cli_->net_len = 478;
  EXPECT_EQ(SimQueueInput(cli_, reinterpret_cast<const uint8_t *>("abc"), 3), -1);
  EXPECT_EQ(cli_->net_len, 478);
  EXPECT_EQ(SimQueueInput(cli_, reinterpret_cast<const uint8_t *>("ab"), 2), 2);
  EXPECT_EQ(cli_->net_len, 480);
  EXPECT_EQ(memcmp(cli_->net_buf + 478, "ab", 2), 0);
  EXPECT_FALSE(timer_armed(cli_->net_write_timer));  // only sim_queue_byte arms it
}

TEST_F(UartTest, DumpsOnlyWithATraceLevel) {
  {
    Capture out(1);
    queue({0xA0, 0xF2, 0x00, 0x00, 0x16});
    fake_time_passes(50);
    card_sends({0x90, 0x00});
    EXPECT_EQ(out.text(), "");
  }
  card_received(5);
  trace_level = 200;
  Capture out(1);
  queue({0xA0, 0xB0, 0x00, 0x00, 0x0A, 0x01});
  fake_time_passes(50);
  card_sends({0xB0});
  EXPECT_EQ(out.text(),
            "cli1001 handle uart write: a0 b0 00 00 0a \n\n\n"
            "cli1001 uart read: b0 \n\n\n"
            "cli1001 write data: 01 \n\n\n");
}

TEST_F(UartTest, FailedAndEmptyReadsChangeNothing) {
  auto lines_of = [&](int fd, int events) {
    int saved = uart_->fd;
    uart_->fd = fd;
    Capture log(2);
    uart_callback(uart_, events, fd);
    uart_->fd = saved;
    return log.text();
  };
  // Nothing to read on a non-blocking descriptor, and the end of file once
  // the far side is gone, are routine: no line, and the error bit of the
  // same call is not looked at.
  fcntl(uart_->fd, F_SETFL, O_NONBLOCK);
  EXPECT_EQ(lines_of(uart_->fd, EV_READ | EV_ERROR), "");
  close(master_);
  master_ = -1;
  EXPECT_EQ(lines_of(uart_->fd, EV_READ | EV_ERROR), "");

  // A real failure (here a descriptor that cannot be read) gives one line;
  // with the loop's error bit the loop has said it already.
  int dir = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  std::string text = lines_of(dir, EV_READ);
  EXPECT_EQ(lines_of(dir, EV_READ | EV_ERROR), "");
  close(dir);
  EXPECT_EQ(text.rfind("  SYSERROR: uart_callback(): uart.cc: ", 0), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(lines_of(uart_->fd, EV_ERROR), "");  // the hung node cannot be opened again
  EXPECT_EQ(cli_->net_len, 0);
}

// The loop reports a hung-up node again once a second; each report tries
// the node afresh, and a node that is back (re-plugged: a new terminal
// behind the same path) replaces the hung descriptor and is read.
TEST_F(UartTest, HungUpNodeIsReplacedOnceItIsBack) {
  close(master_);
  master_ = -1;
  int hung = uart_->fd;
  {
    Capture log(2);
    uart_callback(uart_, EV_READ | EV_ERROR, hung);
    EXPECT_EQ(log.text(), "");
  }
  EXPECT_EQ(uart_->fd, hung);

  close(slave_);
  master_ = pty_card(node_, &slave_);
  ASSERT_GE(master_, 0);
  fcntl(master_, F_SETFL, O_NONBLOCK);
  {
    Capture log(2);
    uart_callback(uart_, EV_ERROR, hung);
    EXPECT_NE(log.text().find("open " + node_), std::string::npos) << log.text();
  }
  EXPECT_NE(uart_->fd, hung);
  EXPECT_EQ(fcntl(hung, F_GETFD), -1);  // closed
  EXPECT_EQ(fcntl(uart_->fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  ASSERT_EQ(write(master_, "\x90\x00", 2), 2);
  EXPECT_EQ(app_poll_once(1000), 1);
  EXPECT_EQ(cli_->net_len, 2);
}

int open_descriptors() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  return n;
}

// A node that opens but is itself hung up (here the tun device, whose
// descriptor reports an error until it is given an interface) is closed
// again at each try: a minute of tries, one a second, leaves the
// descriptors as they were and keeps the old one.
TEST_F(UartTest, NodeThatReopensHungUpIsClosedAgain) {
  int probe = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
  if (probe < 0)
    TAV_SKIP(std::string("/dev/net/tun cannot be opened (it needs root): ") + strerror(errno));
  close(probe);
  close(master_);
  master_ = -1;
  int hung = uart_->fd;
  close(slave_);
  slave_ = -1;
  unlink(node_.c_str());
  ASSERT_EQ(symlink("/dev/net/tun", node_.c_str()), 0);
  int before = open_descriptors();
  for (int second = 0; second < 60; ++second) uart_callback(uart_, EV_ERROR, hung);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(uart_->fd, hung);
}

TEST_F(UartTest, DeviceWithoutChannelIsDrainedAndDropped) {
  uart_->cli = nullptr;
  trace_level = 1;
  Capture out(1);
  card_sends({0x3B, 0x9F, 0x95});
  struct pollfd p = {uart_->fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // read and gone
  handle_uart_write(uart_);
  write_data(uart_);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(cli_->net_len, 0);
  EXPECT_EQ(cli_->sim_insert, 0);
  EXPECT_FALSE(timer_armed(uart_->write_timer));
}

}  // namespace

// The batch through the channel's own sender: the card's bytes go up as
// one SIM data message 100 ms after the last one.
namespace {

class UartUplink : public clitest::CliTest {};

TEST_F(UartUplink, CardBytesGoUpAsOneBatch100msAfterTheLast) {
  using clitest::parse_sent;
  using clitest::Sent;
  clitest::UdpPeer server;
  clitest::Channel ch(5);
  ch.serve_to(server);
  uint8_t b[] = {0x3B, 0x9F, 0x95};
  for (int i = 0; i < 3; i++) {
    sim_queue_byte(ch.cli, b[i]);
    fake_time_passes(50);
  }
  fake_time_passes(49);  // 199 ms: 99 ms after the last byte
  EXPECT_TRUE(server.drain().empty());
  fake_time_passes(1);
  std::vector<Bytes> got = server.drain();
  ASSERT_EQ(got.size(), 1u);
  Sent s = parse_sent(got[0]);
  EXPECT_EQ(s.type, MSG_SIM_DATA);
  EXPECT_EQ(s.seq, 100u);
  EXPECT_EQ(s.body, Bytes(b, b + 3));
  EXPECT_EQ(ch.cli->seq, 101u);
  EXPECT_EQ(ch.cli->net_len, 0);
}

}  // namespace
