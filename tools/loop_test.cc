#include "tools/loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tools {
namespace {

// A pipe with a byte waiting: its read end is ready.
struct Ready {
  Fd r, w;
  Ready() {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    r.reset(p[0]);
    w.reset(p[1]);
    EXPECT_EQ(write(w.get(), "x", 1), 1);
  }
};

TEST(Loop, ServesByRankThenInTheOrderWatched) {
  Loop loop;
  ASSERT_TRUE(loop.ok());
  Ready a, b, c;
  std::string order;
  loop.watch(a.r.get(), POLLIN, [&](short) { order += 'a'; });
  loop.watch(
      b.r.get(), POLLIN, [&](short) { order += 'b'; }, -1);
  loop.watch(c.r.get(), POLLIN, [&](short) { order += 'c'; });
  loop.run_once(0);
  EXPECT_EQ(order, "bac");
}

TEST(Loop, AHandlerThatUnwatchesALaterReadyOneKeepsItFromBeingCalled) {
  Loop loop;
  Ready a, b;
  int b_calls = 0;
  loop.watch(a.r.get(), POLLIN, [&](short) { loop.unwatch(b.r.get()); });
  loop.watch(b.r.get(), POLLIN, [&](short) { ++b_calls; });
  loop.run_once(0);
  loop.run_once(0);
  EXPECT_EQ(b_calls, 0);
}

// The old descriptor's event, reported in the same turn, must not reach
// the handler of the new one that took its number, nor the old handler.
TEST(Loop, ANumberReusedInTheSameTurnSeesNoEventOfTheOldDescriptor) {
  Loop loop;
  Ready first, old;
  int old_calls = 0, new_calls = 0;
  Fd fresh;  // its pipe has nothing to read
  int fresh_w = -1;
  const int number = old.r.get();
  loop.watch(first.r.get(), POLLIN, [&](short) {
    loop.unwatch(number);
    old.r.reset();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    if (p[0] != number) std::swap(p[0], p[1]);
    ASSERT_EQ(p[0], number) << "the kernel gave the number to neither end";
    fresh.reset(p[0]);
    fresh_w = p[1];
    loop.watch(number, POLLIN, [&](short) { ++new_calls; });
    loop.unwatch(first.r.get());
  });
  loop.watch(number, POLLIN, [&](short) { ++old_calls; });
  loop.run_once(0);
  EXPECT_EQ(old_calls, 0);
  EXPECT_EQ(new_calls, 0);
  ASSERT_EQ(write(fresh_w, "y", 1), 1);
  loop.run_once(0);
  EXPECT_EQ(new_calls, 1);
  close(fresh_w);
}

TEST(Loop, WatchingAgainChangesTheEventsAndTheHandler) {
  Loop loop;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  std::string seen;
  loop.watch(w.get(), POLLIN, [&](short) { seen += "in"; });
  loop.run_once(0);
  EXPECT_EQ(seen, "");
  loop.watch(w.get(), POLLOUT, [&](short ev) { seen += ev & POLLOUT ? "out" : "?"; });
  loop.run_once(0);
  EXPECT_EQ(seen, "out");
}

TEST(Loop, TimersRunInTheirOrderAndACancelledOneNever) {
  Loop loop;
  std::string order;
  loop.after(2, [&] { order += '2'; });
  Loop::TimerId gone = loop.after(1, [&] { order += 'x'; });
  loop.after(0, [&] {
    order += '0';
    loop.after(0, [&] { order += 'n'; });  // armed by a timer: this turn or the next
  });
  loop.cancel(gone);
  EXPECT_TRUE(loop.run_until([&] { return order.size() >= 3; }, 1000));
  EXPECT_EQ(order, "0n2");
}

}  // namespace
}  // namespace tools
