// The server and a board across an impaired path (bench/wan_net): what the
// jobs answer when datagrams are lost, and how soon TCP channels carry
// again after an outage. Each test builds its own namespaces.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "bench/wan_net.h"
#include "bench/wan_rig.h"
#include "tools/proc_util.h"

namespace tav {
namespace {

const std::string BIN = TAV_BIN_DIR;

std::string describe(const WanTally &t) {
  std::string s = std::to_string(t.right) + " right, " + std::to_string(t.failed) + " failed, " +
                  std::to_string(t.wrong) + " silently wrong";
  for (const auto &w : t.wrongs) s += "\n  wrong: " + w;
  for (const auto &f : t.failures) s += "\n  failed: " + f;
  return s;
}

class Wan : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.make("tav_wan")); }
  void TearDown() override {
    rig_.stop();
    path_.down();
    EXPECT_TRUE(tmp_.finish(HasFailure()));
  }
  void start(WanTransport t, int slots) {
    std::string err;
    ASSERT_TRUE(path_.up(tmp_.dir(), &err)) << err;
    ASSERT_TRUE(rig_.start(BIN, tmp_.dir(), path_, t, slots, {}, &err)) << err;
  }

  TestDir tmp_;
  WanPath path_;
  WanRig rig_;
};

// The SELECT of EF_SPN lost on its way to the card (the datagram and its
// repeat): the inventory must not report a card with an SPN as one without.
TEST_F(Wan, LostSelectOfTheOptionalSpnIsNoSilentlyMissingSpn) {
  start(WanTransport::Udp, 1);
  // MSG_SIM_DATA to slot 1's port: 32-byte header, then SELECT 6F46.
  ASSERT_TRUE(path_.drop_matching(30001, 32, "a0a40000026f46", 2, 67));
  WanTally t;
  ASSERT_TRUE(rig_.inventory(&t));
  EXPECT_GE(path_.dropped_matching(), 1);
  EXPECT_EQ(t.wrong, 0) << describe(t);
  EXPECT_EQ(t.right, 1) << describe(t);
}

// 5 % of the datagrams lost each way: every inventory and nearly every
// authentication right, none silently wrong.
TEST_F(Wan, UdpJobsSurviveFivePercentLoss) {
  start(WanTransport::Udp, 8);
  ASSERT_TRUE(path_.set_loss(50));
  WanTally inv, auth;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig_.inventory(&inv));
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(rig_.auth(&auth));
  EXPECT_EQ(inv.wrong + auth.wrong, 0) << describe(inv) << "\n" << describe(auth);
  EXPECT_EQ(inv.right, inv.total()) << describe(inv);
  EXPECT_GE(auth.right * 1000, auth.total() * 995) << describe(auth);
}

// A 30 s outage with an inventory under way: every TCP channel answers
// within 5 s of the path's return, and the jobs after it meet no stale bytes.
TEST_F(Wan, TcpChannelsAnswerAtOnceAfterAnOutage) {
  start(WanTransport::Tcp, 4);
  WanTally during;
  std::thread job([&] { rig_.inventory(&during); });
  usleep(1000000);
  ASSERT_TRUE(path_.set_outage(true));
  usleep(30000000);
  ASSERT_TRUE(path_.set_outage(false));
  const int64_t back = tools::mono_ms();
  job.join();
  const int64_t waited = tools::mono_ms() - back;
  for (int64_t ms : rig_.until_all_answer(20000)) {
    EXPECT_GE(ms, 0) << "a slot did not answer within 20 s";
    EXPECT_LE(waited + ms, 5000) << "answered " << (waited + ms) << " ms after the path returned";
  }
  WanTally after;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(rig_.inventory(&after));
  ASSERT_TRUE(rig_.auth(&after));
  EXPECT_EQ(after.right, after.total()) << describe(after);
}

}  // namespace
}  // namespace tav
