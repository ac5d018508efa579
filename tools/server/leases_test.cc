#include "tools/server/leases.h"

#include <gtest/gtest.h>

namespace tav {
namespace {

constexpr int64_t MIN = 60000;

TEST(Leases, HeldRenewedExpired) {
  LeaseTable t;
  const Lease *l = nullptr;
  EXPECT_EQ(t.take("c1", "alice", 10 * MIN, false, 0, &l), LeaseOutcome::Granted);
  EXPECT_EQ(l->holder, "alice");
  EXPECT_TRUE(t.may_use("c1", "alice", 1, nullptr));
  const Lease *by = nullptr;
  EXPECT_FALSE(t.may_use("c1", "bob", 1, &by));
  ASSERT_TRUE(by);
  EXPECT_EQ(by->holder, "alice");
  EXPECT_EQ(by->expires_ms, 10 * MIN);
  EXPECT_EQ(t.take("c1", "bob", MIN, false, 2, &l), LeaseOutcome::Locked);
  EXPECT_EQ(l->holder, "alice");
  EXPECT_TRUE(t.may_use("c2", "bob", 2, nullptr)) << "another card is free";

  EXPECT_EQ(t.take("c1", "alice", 10 * MIN, false, 5 * MIN, &l), LeaseOutcome::Renewed);
  EXPECT_EQ(l->expires_ms, 15 * MIN);
  EXPECT_FALSE(t.may_use("c1", "bob", 14 * MIN, nullptr));
  EXPECT_TRUE(t.may_use("c1", "bob", 15 * MIN, nullptr)) << "expired at its time";
  auto ch = t.take_changes();
  ASSERT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch[0].what, "expired");
  EXPECT_EQ(ch[0].card, "c1");
  EXPECT_TRUE(t.cards().empty());
}

TEST(Leases, Release) {
  LeaseTable t;
  t.take("c1", "alice", MIN, false, 0, nullptr);
  EXPECT_EQ(t.release("c1", "bob", false, 1), LeaseOutcome::Locked);
  EXPECT_EQ(t.release("c2", "alice", false, 1), LeaseOutcome::NotHeld);
  EXPECT_EQ(t.release("c1", "alice", false, 1), LeaseOutcome::Released);
  EXPECT_EQ(t.release("c1", "alice", false, 1), LeaseOutcome::NotHeld);
  t.take("c1", "alice", MIN, false, 2, nullptr);
  EXPECT_EQ(t.release("c1", "root", true, 3), LeaseOutcome::Released) << "an admin breaks it";
  EXPECT_TRUE(t.may_use("c1", "bob", 3, nullptr));
}

TEST(Leases, MaintenanceSuspendsAndResumesWithTheTimeLeft) {
  LeaseTable t;
  const Lease *l = nullptr;
  t.take("c1", "alice", 10 * MIN, false, 0, nullptr);
  EXPECT_EQ(t.take("c1", "ops", 30 * MIN, true, 4 * MIN, &l), LeaseOutcome::Granted);
  EXPECT_TRUE(l->maintenance);
  EXPECT_FALSE(t.may_use("c1", "alice", 5 * MIN, nullptr)) << "the user waits";
  EXPECT_EQ(t.take("c1", "other-admin", MIN, true, 5 * MIN, nullptr), LeaseOutcome::Locked);
  EXPECT_EQ(t.take("c1", "alice", MIN, false, 5 * MIN, nullptr), LeaseOutcome::Locked);

  // Maintenance ends early: alice has the 6 minutes she had left.
  EXPECT_EQ(t.release("c1", "ops", false, 20 * MIN), LeaseOutcome::Released);
  const Lease *by = nullptr;
  EXPECT_FALSE(t.may_use("c1", "bob", 20 * MIN, &by));
  EXPECT_EQ(by->holder, "alice");
  EXPECT_EQ(by->expires_ms, 26 * MIN);
  auto ch = t.take_changes();
  ASSERT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch[0].what, "resumed");

  // Maintenance that expires gives the card back too.
  t.take("c1", "ops", MIN, true, 21 * MIN, nullptr);
  EXPECT_FALSE(t.may_use("c1", "alice", 21 * MIN + 1, nullptr));
  EXPECT_TRUE(t.may_use("c1", "alice", 22 * MIN, nullptr));
  EXPECT_EQ(t.in_force("c1", 22 * MIN)->expires_ms, 27 * MIN);
  ch = t.take_changes();
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[0].what, "expired");
  EXPECT_EQ(ch[1].what, "resumed");
  EXPECT_EQ(t.next_expiry(), 27 * MIN);
}

TEST(Leases, SuspendedHolderMayGiveItUp) {
  LeaseTable t;
  t.take("c1", "alice", 10 * MIN, false, 0, nullptr);
  t.take("c1", "ops", MIN, true, 1, nullptr);
  EXPECT_EQ(t.release("c1", "alice", false, 2), LeaseOutcome::Released);
  EXPECT_TRUE(t.may_use("c1", "bob", MIN + 1, nullptr)) << "nothing resumes";
}

}  // namespace
}  // namespace tav
