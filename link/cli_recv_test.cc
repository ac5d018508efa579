#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>

#include <netinet/tcp.h>
#include <signal.h>
#include <string.h>

#include "link/cli_net_fixture.h"

namespace linktest {
namespace {

const Bytes CARD8 = {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x7F};
const Bytes CARD3 = {0xA0, 0xC0, 0x00};

constexpr char CUT[] = "more tcp packets! now len:";

class RecvTest : public NetTest {};

// Cases run plain and with RC4 (the key, or nullptr).
class RecvByKey : public RecvTest, public ::testing::WithParamInterface<const char *> {};
std::string key_name(const ::testing::TestParamInfo<const char *> &p) {
  return p.param ? "rc4" : "plain";
}
INSTANTIATE_TEST_SUITE_P(Keys, RecvByKey, ::testing::Values(nullptr, "s3cret"), key_name);

// ---- UDP -------------------------------------------------------------------

TEST_F(RecvTest, CopiesInsideTheWindowAreDroppedAndAcceptedAgainAfterIt) {
  Cli *cli = udp_channel(11);
  ASSERT_NE(cli, nullptr);
  Bytes m = frame(MSG_SIM_DATA, 77, CARD3);
  trace_level = 11;

  testing::internal::CaptureStdout();
  udp_send(m);
  EXPECT_EQ(timer_ms_left(cli->port_timer), 122000);
  fake_clock_advance_ms(20);
  EXPECT_EQ(timer_ms_left(cli->port_timer), 121980);
  udp_send(m);  // the copy: not delivered, port_timer armed again
  EXPECT_EQ(timer_ms_left(cli->port_timer), 122000);
  EXPECT_EQ(ring_bytes(cli), CARD3);
  EXPECT_TRUE(timer_armed(cli->uart->write_timer));
  std::string traces = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(traces.begin(), traces.end(), '\n'), 2) << traces;
  EXPECT_NE(traces.find("channel11 seq=77 timestamp="), std::string::npos);
  EXPECT_NE(traces.find(" net recv SIMDATA=a0c000\n"), std::string::npos);

  // The copy did not extend the window: 2000 ms after the first arrival the
  // number is forgotten.
  fake_time_passes(1980, 10);
  EXPECT_EQ(cli->msg_list->count, 0);
  udp_send(m);
  EXPECT_EQ(ring_bytes(cli), CARD3);
  EXPECT_EQ(cli->msg_list->count, 1);
}

// The duplicate check against a model of its window (a number is a copy
// when it first came less than 2000 ms ago), on two channels at once, with
// numbers from a small range so that copies and collisions are common.
TEST_F(RecvTest, DuplicateCheckAnswersAsItsWindowSaysOnEveryChannel) {
  Cli *a = tavtest::test_cli_new(21, {});
  Cli *b = tavtest::test_cli_new(22, {});
  std::mt19937 rng(2027);
  std::map<std::pair<int, uint32_t>, int64_t> first;  // (channel, seq) -> ms of arrival
  int64_t now = 0;
  int copies = 0;
  for (int step = 0; step < 20000; ++step) {
    Cli *cli = rng() % 2 ? a : b;
    uint32_t seq = rng() % 3000;
    auto key = std::make_pair(cli->index, seq);
    auto it = first.find(key);
    bool copy = it != first.end() && now - it->second < 2000;
    if (!copy) first[key] = now;
    Msg *m = msg_create(cli, seq);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(msg_check_dup(cli, m), copy ? -1 : 0) << "step " << step << " seq " << seq;
    copies += copy;
    int gap = static_cast<int>(rng() % 3);
    fake_time_passes(gap, 1);
    now += gap;
  }
  EXPECT_GT(copies, 1000);
  tavtest::test_cli_free(a);
  tavtest::test_cli_free(b);
}

TEST_F(RecvTest, AChannelRemembersAtMostItsBoundOfNumbers) {
  Cli *cli = tavtest::test_cli_new(23, {});
  for (uint32_t seq = 0; seq <= CLI_DUP_MAX; ++seq)
    ASSERT_EQ(msg_check_dup(cli, msg_create(cli, seq)), 0);
  EXPECT_EQ(cli->msg_list->count, CLI_DUP_MAX);
  // The oldest was forgotten first; the newest are still copies.
  EXPECT_EQ(msg_check_dup(cli, msg_create(cli, 0)), 0);
  EXPECT_EQ(msg_check_dup(cli, msg_create(cli, CLI_DUP_MAX)), -1);
  tavtest::test_cli_free(cli);
}

TEST_F(RecvTest, DispatchChecksTheMagicAndActsOnByte8Alone) {
  Cli *cli = udp_channel(18);
  ASSERT_NE(cli, nullptr);
  fake_time_passes(600, 10);  // the creation's reset sequence is over
  Bytes wrong_magic = frame(MSG_SIM_DATA, 1, CARD3);
  wrong_magic[3] = 0x44;
  Bytes high_byte = frame(MSG_SIM_DATA, 2, CARD3);
  high_byte[9] = 1;  // type 0x100: still card data
  Bytes short_data = frame(MSG_SIM_DATA, 3);
  short_data.resize(20);  // the seq lies in it, the rest is missing
  struct Case {
    const char *name;
    Bytes msg;
    Bytes ring;
    bool port_armed;
    int remembered;
    const char *logged;
  };
  const Case cases[] = {
      {"wrong magic", wrong_magic, {}, false, 0, nullptr},
      {"type in byte 8 only", high_byte, CARD3, true, 1, nullptr},
      {"card data shorter than a header", short_data, {}, true, 1, nullptr},
      {"type not acted on", frame(77, 4, CARD3), {}, false, 0, nullptr},
      {"uplink type", frame(MSG_STATE_REPLY, 4), {}, false, 0, nullptr},
      // The reset forgets the two numbers remembered above.
      {"reset", frame(MSG_SIM_RESET, 4), {}, true, -2, "cli18 sim resetting"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    timer_stop(cli->port_timer);
    log_.clear();
    int before = cli->msg_list->count;
    cli_dispatch(cli, c.msg.data(), static_cast<int>(c.msg.size()));
    EXPECT_EQ(ring_bytes(cli), c.ring);
    EXPECT_EQ(timer_armed(cli->port_timer), c.port_armed);
    EXPECT_EQ(cli->msg_list->count - before, c.remembered);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log_.has(c.logged));
    }
  }
  EXPECT_TRUE(drain(server_).empty());
}

// The reboot request runs the application's reboot, through its hook.
TEST_F(RecvTest, RebootRequestRunsTheRebootHook) {
  static int reboots;
  reboots = 0;
  cli_reboot_hook_set([] { ++reboots; });
  Cli *cli = udp_channel(19);
  ASSERT_NE(cli, nullptr);
  timer_stop(cli->port_timer);
  udp_send(frame(MSG_REBOOT, 5));
  EXPECT_EQ(reboots, 1);
  EXPECT_EQ(timer_ms_left(cli->port_timer), 122000);
  cli_reboot_hook_set(nullptr);
}

TEST_F(RecvTest, DatagramFromAnotherAddressOrPortHasNoEffect) {
  Cli *cli = udp_channel(12);
  ASSERT_NE(cli, nullptr);
  // Another port on the server's address, and the server's port on another
  // loopback address.
  int other_port = keep(loopback_socket(SOCK_DGRAM));
  int other_addr = keep(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in a = loopback(port_of(server_));
  a.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(bind(other_addr, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  Bytes m = frame(MSG_SIM_DATA, 1, CARD3);
  for (int fd : {other_port, other_addr}) {
    sendto(fd, m.data(), m.size(), 0, reinterpret_cast<struct sockaddr *>(&channel_addr_),
           sizeof channel_addr_);
    pump();
  }
  EXPECT_EQ(ring_count(&cli->sim_ring), 0);
  EXPECT_FALSE(timer_armed(cli->port_timer));
  EXPECT_EQ(cli->msg_list->count, 0);
  udp_send(m);  // the server itself
  EXPECT_EQ(ring_bytes(cli), CARD3);
}

TEST_P(RecvByKey, StateQueryIsAnsweredAndRepeated20msLater) {
  const char *key = GetParam();
  if (key != nullptr) use_rc4(key);
  Cli *cli = udp_channel(key ? 14 : 13);
  ASSERT_NE(cli, nullptr);
  udp_send(frame(MSG_STATE_QUERY, 5, {}, 1, key));
  std::vector<Bytes> got = drain(server_);
  ASSERT_EQ(got.size(), 1u);
  Bytes reply = got[0];
  ASSERT_EQ(reply.size(), 32u);
  if (key != nullptr) rc4_crypt(reply.data(), reply.size(), key);
  EXPECT_TRUE(frame_magic_ok(reply.data(), reply.size()));
  EXPECT_EQ(reply[8], MSG_STATE_REPLY);
  EXPECT_EQ(get_le32(reply.data() + 12), static_cast<uint32_t>(cli->id));
  EXPECT_FALSE(timer_armed(cli->port_timer));

  fake_time_passes(20);
  std::vector<Bytes> again = drain(server_);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], got[0]);
}

TEST_F(RecvTest, CardDataEncipheredOverUdpReachesTheRingInPlain) {
  use_rc4("s3cret");
  Cli *cli = udp_channel(15);
  ASSERT_NE(cli, nullptr);
  udp_send(frame(MSG_SIM_DATA, 9, CARD8, 1, "s3cret"));
  EXPECT_EQ(ring_bytes(cli), CARD8);
  // Not enciphered while a key is set: the magic does not match.
  udp_send(frame(MSG_SIM_DATA, 10, CARD3));
  EXPECT_EQ(ring_count(&cli->sim_ring), 0);
}

TEST_F(RecvTest, NetworkCheckIsAnsweredOnceWithItsSeqAndBody) {
  Cli *cli = udp_channel(16);
  ASSERT_NE(cli, nullptr);
  const Bytes body = {1, 2, 3, 4, 5, 6, 7, 8};
  udp_send(frame(MSG_NET_CHECK, 0xDEADBEEF, body));
  // A check of only 32 bytes is answered with 8 zero body bytes.
  udp_send(frame(MSG_NET_CHECK, 3));
  fake_time_passes(100);
  std::vector<Bytes> got = drain(server_);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].size(), 40u);
  EXPECT_EQ(got[0][8], MSG_NET_CHECK);
  EXPECT_EQ(get_le32(got[0].data() + 12), 0xDEADBEEFu);
  EXPECT_EQ(Bytes(got[0].begin() + 32, got[0].end()), body);
  EXPECT_EQ(Bytes(got[1].begin() + 32, got[1].end()), Bytes(8, 0));
  EXPECT_EQ(cli->rsmsg_list->count, 0);
  EXPECT_FALSE(timer_armed(cli->port_timer));
}

TEST_F(RecvTest, PowerControlActsOnlyInDeviceChannelMode) {
  Cli *cli = udp_channel(17);
  ASSERT_NE(cli, nullptr);
  cli->pwd_pin = GPIO_BANK1 | 21;
  cli->rst_pin = GPIO_BANK1 | 22;
  fake_time_passes(600, 10);  // the creation's reset sequence is over
  cli->sim_pw = 1;
  gpio_->clear_writes();

  udp_send(frame(MSG_POWER_CTRL, 0, {}, 1));  // dev_ch_en 0: nothing
  EXPECT_TRUE(gpio_->writes().empty());
  EXPECT_EQ(cli->remote_off, 0);

  dev_ch_en = 1;
  udp_send(frame(MSG_POWER_CTRL, 0, {}, 1));  // off
  EXPECT_EQ(gpio_->writes_of(cli->pwd_pin), std::vector<int>({1}));
  EXPECT_EQ(gpio_->writes_of(cli->rst_pin), std::vector<int>({0}));
  EXPECT_EQ(cli->held_off, 1);
  EXPECT_EQ(cli->remote_off, 1);
  EXPECT_EQ(cli->sim_pw, 1);  // the server's power-off leaves it
  EXPECT_STREQ(getenv("S17_P"), "0");

  udp_send(frame(MSG_POWER_CTRL, 0, {}, 0));  // on again
  EXPECT_EQ(gpio_->writes_of(cli->pwd_pin), std::vector<int>({1, 0}));
  EXPECT_EQ(cli->held_off, 0);
  EXPECT_EQ(cli->remote_off, 0);
  EXPECT_STREQ(getenv("S17_P"), "1");

  udp_send(frame(MSG_POWER_CTRL, 0, {}, 0));  // a second on: nothing
  EXPECT_EQ(gpio_->writes_of(cli->pwd_pin), std::vector<int>({1, 0}));
  EXPECT_EQ(cli->remote_off, 0);
  EXPECT_FALSE(timer_armed(cli->port_timer));
  EXPECT_TRUE(drain(server_).empty());  // no report
}

// The server's power-off ends a reset under way: the slot is not powered
// again at 200 ms nor released at 250 ms, and no-card is never reported.
TEST_F(RecvTest, PowerControlOffDuringAResetStaysOff) {
  dev_ch_en = 1;
  Cli *cli = udp_channel(18);
  ASSERT_NE(cli, nullptr);
  cli->pwd_pin = GPIO_BANK1 | 21;
  cli->rst_pin = GPIO_BANK1 | 22;
  fake_time_passes(2100, 10);  // the creation's reset sequence is over
  handle_simrst(cli);
  fake_time_passes(100);
  gpio_->clear_writes();
  log_.clear();
  udp_send(frame(MSG_POWER_CTRL, 0, {}, 1));
  fake_time_passes(2500, 10);
  EXPECT_EQ(gpio_->writes_of(cli->pwd_pin), std::vector<int>({1}));
  EXPECT_EQ(gpio_->writes_of(cli->rst_pin), std::vector<int>({0}));
  EXPECT_STREQ(getenv("S18_P"), "0");
  EXPECT_FALSE(log_.has("no sim detected"));
  EXPECT_EQ(cli->resetting, 0);
  // The server's power-on switches it on again; a reset request runs a
  // whole sequence.
  udp_send(frame(MSG_POWER_CTRL, 0, {}, 0));
  EXPECT_STREQ(getenv("S18_P"), "1");
  udp_send(frame(MSG_SIM_RESET, 0));
  fake_time_passes(250, 10);
  EXPECT_EQ(gpio_->writes_of(cli->pwd_pin), std::vector<int>({1, 0, 1, 0}));
  EXPECT_EQ(gpio_->writes_of(cli->rst_pin).back(), 1);
}

// ---- TCP -------------------------------------------------------------------

TEST_F(RecvTest, ReadOfKeepaliveAndCardDataIsCutOnceAndBothAreHandled) {
  Cli *cli = tcp_channel(21);
  ASSERT_NE(cli, nullptr);
  ASSERT_GE(peer_, 0);
  drain(peer_);
  log_.clear();
  tcp_send(cat({frame(MSG_KEEPALIVE, 0), frame(MSG_SIM_DATA, 4, CARD8)}));
  EXPECT_EQ(log_.count(CUT), 1);
  EXPECT_TRUE(log_.has("more tcp packets! now len:32, msg_type=1; all len=72, next msg_type=0"));
  EXPECT_EQ(ring_bytes(cli), CARD8);
  EXPECT_TRUE(timer_armed(cli->port_timer));
}

TEST_F(RecvTest, SingleMessagesAndShortReads) {
  Cli *cli = tcp_channel(22);
  ASSERT_NE(cli, nullptr);
  ASSERT_GE(peer_, 0);
  log_.clear();
  tcp_send(frame(MSG_SIM_DATA, 4, CARD8));  // 40 bytes: one message, no cut
  EXPECT_EQ(log_.count(CUT), 0);
  EXPECT_EQ(ring_bytes(cli), CARD8);

  // 11 bytes of a header: nothing happens until the rest arrives.
  timer_stop(cli->port_timer);
  Bytes ka = frame(MSG_KEEPALIVE, 0);
  tcp_send(Bytes(ka.begin(), ka.begin() + 11));
  EXPECT_FALSE(timer_armed(cli->port_timer));
  EXPECT_EQ(cli->fd >= 0, true);
  tcp_send(Bytes(ka.begin() + 11, ka.end()));
  EXPECT_TRUE(timer_armed(cli->port_timer));
  EXPECT_EQ(log_.count(CUT), 0);
}

TEST_F(RecvTest, PowerControlAfterCardDataIsActedOnAndNeverReachesTheCard) {
  dev_ch_en = 1;
  Cli *cli = tcp_channel(23);
  ASSERT_NE(cli, nullptr);
  cli->pwd_pin = GPIO_BANK1 | 23;
  fake_time_passes(600, 10);
  gpio_->clear_writes();
  log_.clear();
  tcp_send(cat({frame(MSG_SIM_DATA, 4, CARD8), frame(MSG_POWER_CTRL, 0, {}, 1)}));
  EXPECT_EQ(ring_bytes(cli), CARD8);
  EXPECT_EQ(cli->held_off, 1);
  EXPECT_EQ(gpio_->writes_of(cli->pwd_pin), std::vector<int>({1}));
  EXPECT_TRUE(log_.has("more tcp packets! now len:40, msg_type=0; all len=72, next msg_type=92"));
}

// Messages split across reads at every interesting place come out whole.
struct StartCut {
  const char *name;
  Bytes stream;
  size_t cut;
};
const Bytes CHECK_BODY = {9, 8, 7, 6, 5, 4, 3, 2};
const std::vector<StartCut> &start_cuts() {
  static const std::vector<StartCut> cases = {
      {"InsideTheMagic", frame(MSG_SIM_DATA, 4, CARD8), 2},
      {"BeforeTheTypeByte", frame(MSG_SIM_DATA, 4, CARD8), 8},
      {"InsideTheHeader", frame(MSG_SIM_DATA, 4, CARD8), 20},
      {"Message32Bytes", cat({frame(MSG_KEEPALIVE, 0), frame(MSG_SIM_DATA, 4, CARD8)}), 17},
      {"Check40Bytes", cat({frame(MSG_NET_CHECK, 6, CHECK_BODY), frame(MSG_SIM_DATA, 4, CARD8)}),
       37},
  };
  return cases;
}

class StartCutByARead : public RecvTest, public ::testing::WithParamInterface<int> {};

TEST_P(StartCutByARead, IsJoinedToTheNext) {
  const StartCut &c = start_cuts()[static_cast<size_t>(GetParam())];
  Cli *cli = tcp_channel(31 + GetParam());
  ASSERT_NE(cli, nullptr);
  ASSERT_GE(peer_, 0);
  drain(peer_);
  tcp_send(Bytes(c.stream.begin(), c.stream.begin() + static_cast<long>(c.cut)));
  EXPECT_EQ(ring_count(&cli->sim_ring), 0);
  EXPECT_LE(cli->rx_carry_len, CLI_RX_CARRY);
  tcp_send(Bytes(c.stream.begin() + static_cast<long>(c.cut), c.stream.end()));
  EXPECT_EQ(ring_bytes(cli), CARD8);
  std::vector<Bytes> up = drain(peer_);
  if (c.stream[8] == MSG_NET_CHECK) {
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(Bytes(up[0].begin() + 32, up[0].end()), CHECK_BODY);
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, StartCutByARead, ::testing::Range(0, 5),
                         [](const ::testing::TestParamInfo<int> &p) {
                           return std::string(start_cuts()[static_cast<size_t>(p.param)].name);
                         });

TEST_P(RecvByKey, CardDataSplitOverTwoReadsReachesTheCardInOrder) {
  const char *key = GetParam();
  if (key != nullptr) use_rc4(key);
  Cli *cli = tcp_channel(key ? 41 : 40);
  ASSERT_NE(cli, nullptr);
  Bytes body(100);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  Bytes m = frame(MSG_SIM_DATA, 4, body, 1, key);
  tcp_send(Bytes(m.begin(), m.begin() + 70));
  tcp_send(cat({Bytes(m.begin() + 70, m.end()), frame(MSG_SIM_DATA, 5, CARD3, 1, key)}));
  EXPECT_EQ(ring_bytes(cli), cat({body, CARD3}));
  // A copy split the same way: neither part reaches the card.
  tcp_send(Bytes(m.begin(), m.begin() + 70));
  tcp_send(Bytes(m.begin() + 70, m.end()));
  EXPECT_EQ(ring_count(&cli->sim_ring), 0);
}

// Wire bytes of a card-data message whose body ends in the first k bytes of
// a (possibly enciphered) header start, and the body the card must get.
struct HeaderLikeTail {
  Bytes wire;
  Bytes body;
};
HeaderLikeTail card_data_ending_like_a_header(uint32_t seq, const Bytes &tail, const char *key) {
  HeaderLikeTail t;
  t.wire = frame(MSG_SIM_DATA, seq, CARD8, 1, key);
  uint8_t ks[FRAME_HEADER_SIZE + 8] = {};
  if (key != nullptr) rc4_crypt(ks, sizeof ks, key);
  size_t at = t.wire.size() - tail.size();
  for (size_t j = 0; j < tail.size(); ++j) t.wire[at + j] = static_cast<uint8_t>(tail[j] ^ ks[j]);
  for (size_t i = FRAME_HEADER_SIZE; i < t.wire.size(); ++i) t.body.push_back(t.wire[i] ^ ks[i]);
  return t;
}

// Card data that ends in bytes that could begin the next header (78, 78 56,
// ...) is held back only briefly: with nothing more from the server, the
// card gets its last bytes when the flush period is over.
const Bytes HEADER_LIKE_TAILS[] = {
    {0x78}, {0x78, 0x56}, {0x78, 0x56, 0x21}, {0x78, 0x56, 0x21, 0x43, 0x05}};

class HeaderLikeEnd : public RecvTest,
                      public ::testing::WithParamInterface<std::tuple<const char *, int>> {};

TEST_P(HeaderLikeEnd, CardDataReachesTheCardWithoutMoreTraffic) {
  const char *key = std::get<0>(GetParam());
  const Bytes &tail = HEADER_LIKE_TAILS[std::get<1>(GetParam())];
  if (key != nullptr) use_rc4(key);
  Cli *cli = tcp_channel((key ? 71 : 61) + std::get<1>(GetParam()));
  ASSERT_NE(cli, nullptr);
  ASSERT_GE(peer_, 0);
  drain(peer_);
  HeaderLikeTail m = card_data_ending_like_a_header(4, tail, key);
  tcp_send(m.wire);
  fake_time_passes(CLI_RX_FLUSH_MS);
  EXPECT_EQ(ring_bytes(cli), m.body);
  EXPECT_EQ(cli->rx_carry_len, 0);
  EXPECT_FALSE(timer_armed(cli->rx_flush_timer));
  // The stream goes on normally: the next message is neither eaten nor
  // fed to the card with anything of the last one.
  tcp_send(frame(MSG_SIM_DATA, 5, CARD3, 1, key));
  EXPECT_EQ(ring_bytes(cli), CARD3);
  EXPECT_TRUE(drain(peer_).empty());
}

INSTANTIATE_TEST_SUITE_P(Tails, HeaderLikeEnd,
                         ::testing::Combine(::testing::Values(nullptr, "s3cret"),
                                            ::testing::Range(0, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<const char *, int>> &p) {
                           return std::string(std::get<0>(p.param) ? "rc4" : "plain") + "_tail" +
                                  std::to_string(HEADER_LIKE_TAILS[std::get<1>(p.param)].size());
                         });

// Bytes held after card data that the next read, inside the flush period,
// turns into a header start a message; otherwise they reach the card in
// order with the rest of the body.
TEST_P(RecvByKey, HeldBytesAreJoinedToAReadThatComesWithinTheFlushPeriod) {
  const char *key = GetParam();
  if (key != nullptr) use_rc4(key);
  Cli *cli = tcp_channel(key ? 81 : 80);
  ASSERT_NE(cli, nullptr);
  ASSERT_GE(peer_, 0);
  log_.clear();
  // 78 | 56 21 43 ...: a header split just after its first byte.
  Bytes a = frame(MSG_SIM_DATA, 4, CARD8, 1, key);
  Bytes b = frame(MSG_SIM_DATA, 5, CARD3, 1, key);
  tcp_send(cat({a, Bytes(b.begin(), b.begin() + 1)}));
  EXPECT_TRUE(timer_armed(cli->rx_flush_timer));
  fake_time_passes(CLI_RX_FLUSH_MS - 5);
  tcp_send(Bytes(b.begin() + 1, b.end()));
  EXPECT_FALSE(timer_armed(cli->rx_flush_timer));
  fake_time_passes(2 * CLI_RX_FLUSH_MS);
  EXPECT_EQ(ring_bytes(cli), cat({CARD8, CARD3}));
  EXPECT_EQ(cli->rx_carry_len, 0);

  // A body cut after bytes that look like a header start: its next bytes
  // show they were body.
  HeaderLikeTail c = card_data_ending_like_a_header(6, {0x78, 0x56}, key);
  Bytes more = {0x11, 0x22, 0x33};
  Bytes wire = cat({c.wire, more});
  if (key != nullptr) {
    uint8_t ks[64] = {};
    rc4_crypt(ks, sizeof ks, key);
    for (size_t i = c.wire.size(); i < wire.size(); ++i) wire[i] ^= ks[i];
  }
  tcp_send(Bytes(wire.begin(), wire.begin() + static_cast<long>(c.wire.size())));
  fake_time_passes(CLI_RX_FLUSH_MS / 2);
  tcp_send(Bytes(wire.begin() + static_cast<long>(c.wire.size()), wire.end()));
  EXPECT_FALSE(timer_armed(cli->rx_flush_timer));
  fake_time_passes(2 * CLI_RX_FLUSH_MS);
  EXPECT_EQ(ring_bytes(cli), cat({c.body, more}));
  EXPECT_EQ(cli->rx_carry_len, 0);
}

// What the server sent before a reset or a lost connection never reaches
// the card afterwards; the stream's framing survives a reset.
TEST_F(RecvTest, HeldCardBytesAreDroppedByAResetOrALostLink) {
  Cli *cli = tcp_channel(82);
  ASSERT_NE(cli, nullptr);
  ASSERT_GE(peer_, 0);
  fake_time_passes(600, 10);  // the creation's reset sequence is over
  HeaderLikeTail m = card_data_ending_like_a_header(4, {0x78}, nullptr);
  tcp_send(m.wire);
  handle_simrst(cli);
  EXPECT_FALSE(timer_armed(cli->rx_flush_timer));
  fake_time_passes(2 * CLI_RX_FLUSH_MS);
  EXPECT_EQ(ring_count(&cli->sim_ring), 0);
  // Were the held byte a header's first, its message still comes out.
  Bytes b = frame(MSG_SIM_DATA, 5, CARD3);
  tcp_send(Bytes(b.begin() + 1, b.end()));
  EXPECT_EQ(ring_bytes(cli), CARD3);

  tcp_send(card_data_ending_like_a_header(6, {0x78}, nullptr).wire);
  EXPECT_EQ(ring_count(&cli->sim_ring), 7);
  cli_link_lost(cli);
  EXPECT_FALSE(timer_armed(cli->rx_flush_timer));
  fake_time_passes(2 * CLI_RX_FLUSH_MS);
  EXPECT_EQ(ring_count(&cli->sim_ring), 7);
}

// A reset while card data is still open (its end not yet seen): the rest of
// its body, coming in the next read, is no longer for the card.
TEST_F(RecvTest, RestOfOpenCardDataAfterAResetNeverReachesTheCard) {
  Cli *cli = tcp_channel(83);
  ASSERT_NE(cli, nullptr);
  ASSERT_GE(peer_, 0);
  fake_time_passes(600, 10);  // the creation's reset sequence is over
  tcp_send(frame(MSG_SIM_DATA, 7, CARD3));
  EXPECT_EQ(ring_bytes(cli), CARD3);
  ASSERT_GT(cli->rx_open, 0);
  handle_simrst(cli);
  tcp_send(CARD8);
  fake_time_passes(2 * CLI_RX_FLUSH_MS);
  EXPECT_EQ(ring_count(&cli->sim_ring), 0);
  // The next message is the card's again.
  tcp_send(frame(MSG_SIM_DATA, 8, CARD3));
  EXPECT_EQ(ring_bytes(cli), CARD3);
}

// A header the server wrote in pieces, its rest coming up to 250 ms later
// (a lost segment is sent again after the sender's retransmission timeout,
// 200 ms at the least): joined and handled as a message, after open card
// data as well as on its own.
struct SplitHeader {
  const char *name;
  size_t cut;            // header bytes in the first read
  bool after_card_data;  // the first read begins with a whole card-data message
  const char *key;
};
void PrintTo(const SplitHeader &c, std::ostream *os) { *os << c.name; }

class HeaderInPieces : public RecvTest, public ::testing::WithParamInterface<SplitHeader> {};

TEST_P(HeaderInPieces, IsJoinedAcrossAGapOf250ms) {
  const SplitHeader &c = GetParam();
  if (c.key != nullptr) use_rc4(c.key);
  Cli *cli = tcp_channel(90);
  ASSERT_NE(cli, nullptr);
  ASSERT_GE(peer_, 0);
  drain(peer_);
  Bytes a = frame(MSG_SIM_DATA, 4, CARD8, 1, c.key);
  Bytes b = frame(MSG_SIM_DATA, 5, CARD3, 1, c.key);
  Bytes head(b.begin(), b.begin() + static_cast<long>(c.cut));
  tcp_send(c.after_card_data ? cat({a, head}) : head);
  fake_time_passes(250, 10);
  tcp_send(Bytes(b.begin() + static_cast<long>(c.cut), b.end()));
  fake_time_passes(2 * CLI_RX_FLUSH_MS, 10);
  EXPECT_EQ(ring_bytes(cli), c.after_card_data ? cat({CARD8, CARD3}) : CARD3);
  EXPECT_EQ(cli->msg_list->count, c.after_card_data ? 2 : 1);
  EXPECT_EQ(cli->rx_carry_len, 0);
  EXPECT_TRUE(drain(peer_).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, HeaderInPieces,
    ::testing::Values(SplitHeader{"FirstByteAfterCardData", 1, true, nullptr},
                      SplitHeader{"ThreeBytesAfterCardData", 3, true, nullptr},
                      SplitHeader{"BeforeTheTypeAfterCardData", 8, true, nullptr},
                      SplitHeader{"InsideTheHeaderAfterCardData", 20, true, nullptr},
                      SplitHeader{"InsideTheHeaderAlone", 20, false, nullptr},
                      SplitHeader{"TwoBytesAfterCardDataEnciphered", 2, true, "s3cret"}),
    [](const ::testing::TestParamInfo<SplitHeader> &p) { return std::string(p.param.name); });

// A whole message shorter than its kind that ends a read is handled once no
// more of the stream comes: a net check of only its header is answered with
// 8 zero body bytes, card data shorter than its header remembers its
// sequence number and keeps the port. A header start too short to be a
// message stays held.
TEST_P(RecvByKey, ShortMessageEndingAReadIsHandledWhenNoMoreComes) {
  const char *key = GetParam();
  if (key != nullptr) use_rc4(key);
  Cli *cli = tcp_channel(key ? 97 : 96);
  ASSERT_NE(cli, nullptr);
  ASSERT_GE(peer_, 0);
  drain(peer_);
  timer_stop(cli->port_timer);

  tcp_send(cat({frame(MSG_KEEPALIVE, 0, {}, 1, key), frame(MSG_NET_CHECK, 6, {}, 1, key)}));
  EXPECT_TRUE(drain(peer_).empty());
  fake_time_passes(CLI_RX_FLUSH_MS, 10);
  std::vector<Bytes> up = drain(peer_);
  ASSERT_EQ(up.size(), 1u);
  Bytes echo = up[0];
  if (key != nullptr) rc4_crypt(echo.data(), echo.size(), key);
  ASSERT_EQ(echo.size(), NET_CHECK_SIZE);
  EXPECT_EQ(echo[8], MSG_NET_CHECK);
  EXPECT_EQ(get_le32(echo.data() + 12), 6u);
  EXPECT_EQ(Bytes(echo.begin() + 32, echo.end()), Bytes(8, 0));
  EXPECT_EQ(cli->rx_carry_len, 0);

  timer_stop(cli->port_timer);
  Bytes data = frame(MSG_SIM_DATA, 7, {}, 1, key);
  tcp_send(Bytes(data.begin(), data.begin() + 20));
  EXPECT_FALSE(timer_armed(cli->port_timer));
  fake_time_passes(CLI_RX_FLUSH_MS, 10);
  EXPECT_TRUE(timer_armed(cli->port_timer));
  ASSERT_EQ(cli->msg_list->count, 1);
  EXPECT_EQ(static_cast<Msg *>(list_data(list_head(cli->msg_list)))->seq, 7u);
  EXPECT_EQ(ring_count(&cli->sim_ring), 0);

  timer_stop(cli->port_timer);
  Bytes ka = frame(MSG_KEEPALIVE, 0, {}, 1, key);
  tcp_send(Bytes(ka.begin(), ka.begin() + 11));
  fake_time_passes(2 * CLI_RX_FLUSH_MS, 10);
  EXPECT_FALSE(timer_armed(cli->port_timer));
  EXPECT_EQ(cli->rx_carry_len, 11);
}

TEST_F(RecvTest, SeveralEncipheredMessagesInOneReadAllComeOutRight) {
  use_rc4("s3cret");
  dev_ch_en = 1;
  Cli *cli = tcp_channel(42);
  ASSERT_NE(cli, nullptr);
  ASSERT_GE(peer_, 0);
  drain(peer_);
  log_.clear();
  const char *k = "s3cret";
  tcp_send(cat({frame(MSG_KEEPALIVE, 0, {}, 1, k), frame(MSG_SIM_DATA, 4, CARD8, 1, k),
                frame(MSG_POWER_CTRL, 0, {}, 1, k), frame(MSG_SIM_DATA, 5, CARD3, 1, k),
                frame(MSG_STATE_QUERY, 0, {}, 1, k)}));
  EXPECT_EQ(ring_bytes(cli), cat({CARD8, CARD3}));
  EXPECT_EQ(cli->held_off, 1);
  EXPECT_EQ(log_.count(CUT), 4);
  EXPECT_TRUE(log_.has("now len:40, msg_type=0; all len=139, next msg_type=92"));
  std::vector<Bytes> up = drain(peer_);
  ASSERT_EQ(up.size(), 1u);
  ASSERT_EQ(up[0].size(), 32u);
  rc4_crypt(up[0].data(), up[0].size(), k);
  EXPECT_EQ(up[0][8], MSG_STATE_REPLY);
}

TEST_F(RecvTest, GarbageIsDroppedWithinBoundsAndTheStreamRecovers) {
  Cli *cli = tcp_channel(43);
  ASSERT_NE(cli, nullptr);
  Bytes junk(1024);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 13 + 1);
  junk[1022] = 0x78;  // what could be the start of a magic is kept, nothing more
  junk[1023] = 0x56;
  tcp_send(junk);
  EXPECT_EQ(ring_count(&cli->sim_ring), 0);
  EXPECT_EQ(cli->rx_carry_len, 2);
  // The kept bytes turn out not to start a message: dropped, and the message
  // behind them is handled.
  tcp_send(cat({Bytes{0x00, 0x00}, frame(MSG_SIM_DATA, 4, CARD8), frame(MSG_KEEPALIVE, 0)}));
  EXPECT_EQ(ring_bytes(cli), CARD8);
  EXPECT_EQ(cli->rx_carry_len, 0);
  // After a message of known end, bytes without a magic are never card data.
  for (int i = 0; i < 3; ++i) tcp_send(junk);
  EXPECT_LE(cli->rx_carry_len, CLI_RX_CARRY);
  EXPECT_EQ(ring_count(&cli->sim_ring), 0);
  EXPECT_GE(cli->fd, 0);
}

// Card data that ran to the end of a read may go on in the next one, but a
// read that begins with the magic begins a message: one of a type the
// daemon does not act on is dropped, not fed to the card.
TEST_P(RecvByKey, MessageOfAnUnknownTypeAfterOpenCardDataNeverReachesTheCard) {
  const char *key = GetParam();
  if (key != nullptr) use_rc4(key);
  Cli *cli = tcp_channel(key ? 47 : 46);
  ASSERT_NE(cli, nullptr);
  tcp_send(frame(MSG_SIM_DATA, 4, CARD8, 1, key));
  EXPECT_EQ(ring_bytes(cli), CARD8);
  for (uint8_t type : {uint8_t{77}, uint8_t{MSG_DEV_ON}}) {
    // Sent in two pieces: the first too short to show its type.
    Bytes unknown = frame(type, 5, CARD3, 1, key);
    tcp_send(Bytes(unknown.begin(), unknown.begin() + 6));
    tcp_send(Bytes(unknown.begin() + 6, unknown.end()));
    EXPECT_EQ(ring_count(&cli->sim_ring), 0) << int{type};
  }
  tcp_send(frame(MSG_SIM_DATA, 6, CARD3, 1, key));
  EXPECT_EQ(ring_bytes(cli), CARD3);
}

// A message of fixed size ends early where the next message starts, and a
// cut is logged only when a message follows.
TEST_F(RecvTest, FixedSizeMessagesEndWhereTheNextStarts) {
  Cli *cli = tcp_channel(48);
  ASSERT_NE(cli, nullptr);
  ASSERT_GE(peer_, 0);
  drain(peer_);
  log_.clear();
  // A network check of only a header, then card data in a later read: the
  // check is answered with 8 zero bytes and the card data is delivered.
  tcp_send(frame(MSG_NET_CHECK, 3));
  tcp_send(frame(MSG_SIM_DATA, 4, CARD8));
  EXPECT_EQ(ring_bytes(cli), CARD8);
  std::vector<Bytes> up = drain(peer_);
  ASSERT_EQ(up.size(), 1u);
  ASSERT_EQ(up[0].size(), 40u);
  EXPECT_EQ(Bytes(up[0].begin() + 32, up[0].end()), Bytes(8, 0));
  EXPECT_TRUE(log_.has("  cli_tcp_callback(): cli_recv.cc: "));
  EXPECT_TRUE(log_.has("more tcp packets! now len:32, msg_type=100; all len=72, next msg_type=0"));

  // Messages shorter than a header end where the next one starts, 12 bytes
  // in at the earliest: short card data delivers nothing, and what follows
  // it is handled, never fed to the card.
  log_.clear();
  Bytes short_data = frame(MSG_SIM_DATA, 9, {});
  short_data.resize(20);
  Bytes short_ka = frame(MSG_KEEPALIVE, 0);
  short_ka.resize(12);
  tcp_send(cat({short_data, frame(MSG_KEEPALIVE, 0), short_ka, frame(MSG_SIM_DATA, 10, CARD3)}));
  EXPECT_EQ(ring_bytes(cli), CARD3);
  EXPECT_EQ(log_.count(CUT), 3) << log_.text();
  EXPECT_TRUE(log_.has("more tcp packets! now len:20, msg_type=0; all len=99, next msg_type=1"));
  EXPECT_TRUE(log_.has("more tcp packets! now len:12, msg_type=1; all len=47, next msg_type=0"));

  // A keepalive answer followed by bytes that start nothing: no cut line.
  log_.clear();
  timer_stop(cli->port_timer);
  tcp_send(cat({frame(MSG_KEEPALIVE, 0), Bytes(10, 0x11)}));
  EXPECT_TRUE(timer_armed(cli->port_timer));
  EXPECT_EQ(log_.count(CUT), 0) << log_.text();
}

// Randomly cut streams, plain and enciphered. Well-formed messages come out
// whole and in order wherever the reads end; garbage, stray magics and
// truncated messages never take the splitter out of its buffers (run under
// the sanitizers) and never leave more than a message start carried over.
class RecvStreamTest : public RecvTest, public ::testing::WithParamInterface<const char *> {
 protected:
  // Sends the stream in reads of 1..max_read bytes; after each one the
  // channel must be within its bounds. Returns the bytes the card got.
  Bytes send_cut(Cli *cli, const Bytes &stream, std::mt19937 &rng, int max_read) {
    Bytes got;
    size_t at = 0;
    while (at < stream.size()) {
      size_t n = std::min<size_t>(stream.size() - at,
                                  std::uniform_int_distribution<size_t>(1, max_read)(rng));
      tcp_send(Bytes(stream.begin() + static_cast<long>(at),
                     stream.begin() + static_cast<long>(at + n)));
      at += n;
      EXPECT_GE(cli->fd, 0);
      EXPECT_GE(cli->rx_carry_len, 0);
      EXPECT_LE(cli->rx_carry_len, CLI_RX_CARRY);
      EXPECT_GE(cli->rx_open, 0);
      EXPECT_LT(cli->rx_open, 2048);
      Bytes part = ring_bytes(cli);
      got.insert(got.end(), part.begin(), part.end());
      drain(peer_);
    }
    return got;
  }

  static Bytes random_bytes(std::mt19937 &rng, size_t n) {
    Bytes b(n);
    for (uint8_t &v : b) v = static_cast<uint8_t>(rng());
    return b;
  }

  // No message start in the stream may ask for a reboot.
  static void scrub_reboots(Bytes &stream, const char *key) {
    uint8_t ks[9] = {};
    if (key != nullptr) rc4_crypt(ks, sizeof ks, key);
    for (size_t p = 0; p + 8 < stream.size(); ++p) {
      bool magic = (stream[p] ^ ks[0]) == 0x78 && (stream[p + 1] ^ ks[1]) == 0x56 &&
                   (stream[p + 2] ^ ks[2]) == 0x21 && (stream[p + 3] ^ ks[3]) == 0x43;
      if (magic && (stream[p + 8] ^ ks[8]) == MSG_REBOOT) stream[p + 8] ^= 1;
    }
  }
};

TEST_P(RecvStreamTest, WellFormedMessagesSurviveEveryCut) {
  const char *key = GetParam();
  if (key != nullptr) use_rc4(key);
  Cli *cli = tcp_channel(key ? 51 : 50);
  ASSERT_NE(cli, nullptr);
  ASSERT_GE(peer_, 0);
  int one = 1;
  setsockopt(peer_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // one read per send
  // Reads of 1024 bytes hold more card data than the slot's ring.
  static uint8_t roomy[65535];
  ring_init(&cli->sim_ring, roomy, sizeof roomy);
  std::mt19937 rng(key ? 7 : 3);
  Bytes stream;
  Bytes expected;
  uint32_t seq = 100;
  for (int i = 0; i < 150; ++i) {
    switch (rng() % 4) {
      case 0:
        stream = cat({stream, frame(MSG_KEEPALIVE, 0, {}, 1, key)});
        break;
      case 1:
        stream = cat({stream, frame(MSG_NET_CHECK, 1, random_bytes(rng, 8), 1, key)});
        break;
      default: {
        Bytes body = random_bytes(rng, rng() % 200);
        stream = cat({stream, frame(MSG_SIM_DATA, ++seq, body, 1, key)});
        expected = cat({expected, body});
      }
    }
  }
  for (int max_read : {3, 7, 45, 300, 2000}) {
    SCOPED_TRACE(max_read);
    Bytes got = send_cut(cli, stream, rng, max_read);
    size_t d = 0;
    while (d < got.size() && d < expected.size() && got[d] == expected[d]) ++d;
    EXPECT_EQ(got.size(), expected.size()) << "first difference at " << d;
    EXPECT_TRUE(got == expected) << "first difference at " << d;
    fake_time_passes(2000, 500);  // the numbers seen are forgotten: the same stream is new again
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, RecvStreamTest, ::testing::Values(nullptr, "s3cret"), key_name);

TEST_P(RecvStreamTest, AdversarialStreamsStayWithinBounds) {
  const char *key = GetParam();
  if (key != nullptr) use_rc4(key);
  dev_ch_en = 1;
  Cli *cli = tcp_channel(key ? 53 : 52);
  ASSERT_NE(cli, nullptr);
  ASSERT_GE(peer_, 0);
  int one = 1;
  setsockopt(peer_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::mt19937 rng(key ? 11 : 5);
  const uint8_t types[] = {
      MSG_SIM_DATA,    MSG_KEEPALIVE,   MSG_SIM_ON, MSG_SIM_RESET, MSG_POWER_CTRL, MSG_NET_CHECK,
      MSG_STATE_QUERY, MSG_STATE_REPLY, 77,         MSG_DEV_ON};
  for (int round = 0; round < 4; ++round) {
    Bytes stream;
    for (int i = 0; i < 400; ++i) {
      uint8_t type = types[rng() % sizeof types];
      Bytes m = frame(type, static_cast<uint32_t>(rng()), random_bytes(rng, rng() % 64),
                      static_cast<uint16_t>(rng() % 2), key);
      switch (rng() % 5) {
        case 0:  // garbage
          m = random_bytes(rng, 1 + rng() % 100);
          break;
        case 1:  // a message cut short anywhere
          m.resize(1 + rng() % m.size());
          break;
        case 2: {  // a run of magics with random type bytes
          Bytes magics;
          for (int k = 0; k < 1 + static_cast<int>(rng() % 40); ++k) {
            Bytes start = frame(type, 0, {}, 1, key);
            start[8] ^= static_cast<uint8_t>(rng());
            start.resize(4 + rng() % 8);
            magics = cat({magics, start});
          }
          m = magics;
          break;
        }
        default:
          break;
      }
      stream = cat({stream, m});
    }
    scrub_reboots(stream, key);
    send_cut(cli, stream, rng, round % 2 ? 40 : 1500);
  }
}

class LinkEnd : public RecvTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkEnd, EndOfStreamOrEagainDropsTheConnection) {
  bool eagain = GetParam();
  Cli *cli = tcp_channel(eagain ? 45 : 44);
  ASSERT_NE(cli, nullptr);
  ASSERT_GE(cli->fd, 0);
  log_.clear();
  if (eagain) {
    cli_tcp_callback(cli, EV_READ, cli->fd);  // nothing to read
  } else {
    close(peer_);
    fds_.erase(std::find(fds_.begin(), fds_.end(), peer_));
    pump();
  }
  EXPECT_EQ(cli->fd, -1);
  EXPECT_TRUE(log_.has("SYSERROR: cli_tcp_callback()"));
  EXPECT_EQ(timer_ms_left(cli->reconnect_timer), 10000);
}

INSTANTIATE_TEST_SUITE_P(Ends, LinkEnd, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return p.param ? "Eagain" : "Closed";
                         });

}  // namespace
}  // namespace linktest
