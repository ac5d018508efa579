#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/clock_testutil.h"

namespace {

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_clock_install(100, 0); }
  void TearDown() override {
    timer_queue_reset();
    for (Timer *t : timers_) timer_free(t);
    fake_clock_uninstall();
  }
  Timer *make(uint32_t period, TimerHandler handler, void *context = nullptr) {
    Timer *t = timer_new(period, context, handler, "test");
    timers_.push_back(t);
    return t;
  }
  // For timers the test frees itself.
  void forget(Timer *t) { std::erase(timers_, t); }

  std::vector<Timer *> timers_;
};

struct Log {
  std::vector<std::string> fired;
};

struct Named {
  Log *log;
  const char *name;
};

void record(void *context) {
  Named *n = static_cast<Named *>(context);
  n->log->fired.push_back(n->name);
}

int count = 0;
void bump(void *) { ++count; }

TEST_F(TimerTest, RunDueResults) {
  EXPECT_EQ(timer_run_due(), -1);
  count = 0;
  Timer *t = make(3, bump);
  fake_clock_set(100, 500);
  timer_start(t, 1);  // due at 100 s + 3500 µs
  fake_clock_set(100, 1000);
  EXPECT_EQ(timer_run_due(), 2);  // 2.5 ms left
  fake_clock_set(100, 3000);
  EXPECT_EQ(timer_run_due(), 0);  // 0.5 ms left: not run
  EXPECT_EQ(count, 0);
  fake_clock_set(100, 3500);
  EXPECT_EQ(timer_run_due(), -1);
  EXPECT_EQ(count, 1);
}

// Deadlines are observed by the clock readings at which they become due.
TEST_F(TimerTest, DeadlineArithmetic) {
  struct Case {
    uint32_t period;
    int64_t arm_sec, arm_usec;        // clock at arming (raw reading)
    int64_t before_sec, before_usec;  // last reading at which it is not due
    int64_t due_sec, due_usec;        // first reading at which it is
  };
  const Case cases[] = {
      {1500, 100, 600000, 102, 99999, 102, 100000},
      // Exactly 1,000,000 µs is not carried: due at the raw reading (100, 1000000).
      {500, 100, 500000, 100, 999999, 100, 1000000},
      // A reading beyond one second counts as 0 µs.
      {1000, 100, 1500000, 100, 999999, 101, 0},
      {0, 100, 0, 99, 999999, 100, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "period " << c.period << " at " << c.arm_sec << "/" << c.arm_usec);
    count = 0;
    Timer *t = make(c.period, bump);
    fake_clock_set(c.arm_sec, c.arm_usec);
    timer_start(t, 1);
    fake_clock_set(c.before_sec, c.before_usec);
    timer_run_due();
    EXPECT_EQ(count, 0);
    fake_clock_set(c.due_sec, c.due_usec);
    timer_run_due();
    EXPECT_EQ(count, 1);
  }
}

TEST_F(TimerTest, EqualDeadlinesFireInReverseOrderOfArming) {
  Log log;
  Named a{&log, "a"}, b{&log, "b"}, c{&log, "c"}, late{&log, "late"};
  timer_start(make(20, record, &late), 1);
  timer_start(make(10, record, &a), 1);
  timer_start(make(10, record, &b), 1);
  timer_start(make(10, record, &c), 1);
  fake_time_passes(20);
  EXPECT_EQ(log.fired, (std::vector<std::string>{"c", "b", "a", "late"}));
}

TEST_F(TimerTest, RestartDropsTheOldDeadlineAndCount) {
  count = 0;
  Timer *t = make(100, bump);
  timer_start(t, 5);
  fake_time_passes(60);
  timer_start(t, 1);
  EXPECT_EQ(timer_ms_left(t), 100);
  fake_time_passes(99);
  EXPECT_EQ(count, 0);
  fake_time_passes(1);
  EXPECT_EQ(count, 1);
  fake_time_passes(500);
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(timer_armed(t));
}

TEST_F(TimerTest, CountedTimerFiresThatOftenOnePeriodApart) {
  std::vector<int64_t> at;
  static std::vector<int64_t> *seen;
  seen = &at;
  Timer *t = make(30, [](void *) { seen->push_back(fake_clock_now_us()); });
  int64_t start = fake_clock_now_us();
  timer_start(t, 3);
  fake_time_passes(200);
  EXPECT_EQ(at, (std::vector<int64_t>{start + 30000, start + 60000, start + 90000}));
  EXPECT_FALSE(timer_armed(t));
  EXPECT_EQ(timer_stop(t), -1);
  EXPECT_EQ(timer_ms_left(t), -1);
}

// What the handler sees of its own timer.
struct SelfView {
  Timer *timer = nullptr;
  std::vector<bool> armed;
  std::vector<int> left;
  int restarts = 0;
};

void look_at_self(void *context) {
  SelfView *v = static_cast<SelfView *>(context);
  v->armed.push_back(timer_armed(v->timer));
  v->left.push_back(timer_ms_left(v->timer));
  if (!timer_armed(v->timer) && v->restarts > 0) {
    --v->restarts;
    timer_start(v->timer, 1);
  }
}

TEST_F(TimerTest, FiringTimerIsRearmedOrReleasedBeforeItsHandler) {
  SelfView view;
  view.timer = make(50, look_at_self, &view);
  timer_start(view.timer, 2);
  view.restarts = 1;
  fake_time_passes(150, 10);
  // Firing 1 is armed for firing 2; the final firing is not armed and
  // re-arms itself once from its handler.
  EXPECT_EQ(view.armed, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(view.left, (std::vector<int>{50, -1, -1}));
  EXPECT_FALSE(timer_armed(view.timer));
}

Timer *self_freeing = nullptr;
void free_self(void *) {
  ++count;
  timer_free(self_freeing);
}

TEST_F(TimerTest, HandlerFreesItsOwnRepeatingTimer) {
  count = 0;
  Timer *other = make(5, bump);
  timer_start(other, -1);
  self_freeing = timer_new(10, nullptr, free_self, "free_self");
  timer_start(self_freeing, -1);
  fake_time_passes(10);
  EXPECT_EQ(count, 3);  // free_self once, other twice
  fake_time_passes(10);
  EXPECT_EQ(count, 5);  // only other from now on
}

struct Stopper {
  Log *log;
  Timer *victim;
};

void stop_victim(void *context) {
  Stopper *s = static_cast<Stopper *>(context);
  s->log->fired.push_back("stopper");
  EXPECT_EQ(timer_stop(s->victim), 0);
}

TEST_F(TimerTest, HandlerStopsAnotherDueTimer) {
  Log log;
  Named victim_name{&log, "victim"};
  Stopper stopper{&log, make(10, record, &victim_name)};
  timer_start(stopper.victim, -1);
  timer_start(make(10, stop_victim, &stopper), 1);  // armed last: fires first
  fake_time_passes(50);
  EXPECT_EQ(log.fired, (std::vector<std::string>{"stopper"}));
  EXPECT_EQ(timer_run_due(), -1);
}

void slow(void *) {
  ++count;
  fake_clock_advance_ms(25);  // longer than the period
}

TEST_F(TimerTest, SlowRepeatingHandlerFiresAgainOnlyAtTheNextCall) {
  count = 0;
  Timer *t = make(10, slow);
  timer_start(t, -1);
  fake_clock_advance_ms(10);
  // Re-armed from the reading taken before the handler: 10 ms ahead of it,
  // already passed when the handler returns, yet not run again in this call.
  EXPECT_EQ(timer_run_due(), 10);
  EXPECT_EQ(count, 1);
  timer_run_due();
  EXPECT_EQ(count, 2);
}

TEST_F(TimerTest, ZeroPeriodTimerFiresOncePerCall) {
  count = 0;
  Timer *t = make(0, bump);
  timer_start(t, -1);
  EXPECT_EQ(timer_run_due(), 0);
  EXPECT_EQ(count, 1);
  fake_clock_advance_us(1);
  timer_run_due();
  EXPECT_EQ(count, 2);
}

TEST_F(TimerTest, MicrosecondsLeftToTheEarliestDeadline) {
  EXPECT_EQ(timer_us_left(), -1);
  fake_clock_set(100, 999500);  // a deadline across the second
  Timer *later = make(5, bump);
  Timer *sooner = make(1, bump);
  timer_start(later, 1);
  timer_start(sooner, 1);
  fake_clock_set(101, 200);
  EXPECT_EQ(timer_run_due(), 0);  // rounds down: not due yet
  EXPECT_EQ(timer_us_left(), 300);
  fake_clock_set(101, 600);
  EXPECT_EQ(timer_us_left(), 0);  // past the deadline: due
}

// Waits whose deadline lies in the next second while the clock's
// microseconds are past the deadline's: the milliseconds left borrow a second
// and round down, in timer_ms_left and in the wait timer_run_due returns.
TEST_F(TimerTest, WaitAcrossASecondBoundaryBorrowsMicroseconds) {
  struct Case {
    int64_t arm_sec, arm_usec;
    uint32_t period;
    int64_t now_sec, now_usec;
    int ms_left;
  } cases[] = {
      {100, 999500, 1, 100, 999700, 0},       // deadline 101.000500, 800 us ahead
      {100, 800000, 500, 100, 900500, 399},   // deadline 101.300000, 399.5 ms ahead
      {100, 500000, 2700, 102, 700001, 499},  // deadline 103.200000
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.period) + " ms armed at " + std::to_string(c.arm_sec) + "." +
                 std::to_string(c.arm_usec));
    timer_queue_reset();
    fake_clock_set(c.arm_sec, c.arm_usec);
    Timer *t = make(c.period, bump);
    timer_start(t, 1);
    fake_clock_set(c.now_sec, c.now_usec);
    EXPECT_EQ(timer_ms_left(t), c.ms_left);
    EXPECT_EQ(timer_run_due(), c.ms_left);
  }
}

TEST_F(TimerTest, ArmedCountFollowsArmingStoppingAndTheLastFiring) {
  Timer *a = make(10, bump), *b = make(20, bump), *c = make(30, bump);
  timer_start(a, 1);
  timer_start(b, -1);
  timer_start(c, -1);
  timer_start(c, -1);  // a re-arm keeps one entry
  EXPECT_EQ(timer_armed_count(), 3);
  timer_stop(c);
  fake_clock_advance_ms(10);
  timer_run_due();  // a's only firing
  EXPECT_EQ(timer_armed_count(), 1);
  timer_stop(b);
  EXPECT_EQ(timer_armed_count(), 0);
}

TEST_F(TimerTest, StopOfAnUnarmedTimer) {
  Timer *t = make(10, bump);
  EXPECT_EQ(timer_stop(t), -1);
  timer_start(t, -1);
  EXPECT_EQ(timer_stop(t), 0);
  EXPECT_EQ(timer_stop(t), -1);
  EXPECT_EQ(timer_run_due(), -1);
}

// The queue is a heap and re-arming keeps the timer's own entry: the order
// must still be that of a sorted list in which an entry goes in front of the
// equal deadlines already there.
TEST_F(TimerTest, ManyArmingsKeepDeadlineOrderAndTies) {
  // More distinct periods than the queue keeps starting points for.
  const uint32_t periods[] = {5, 10, 10, 50, 100, 100, 1000, 2000, 2000, 30000,
                              7, 8,  9,  11, 12,  13,  14,   15,   16,   17};
  constexpr int TIMERS = 40;
  std::vector<int> fired;
  struct Slot {
    std::vector<int> *fired;
    int id;
  };
  std::vector<Slot> slots(TIMERS);
  std::vector<Timer *> t(TIMERS);
  for (int i = 0; i < TIMERS; ++i) {
    slots[i] = {&fired, i};
    t[i] = make(
        periods[i % 20],
        [](void *c) {
          Slot *s = static_cast<Slot *>(c);
          s->fired->push_back(s->id);
        },
        &slots[i]);
  }
  // Off the millisecond, so that no deadline lands on an uncarried 1,000,000 µs.
  fake_clock_set(100, 500);
  // The model: (deadline in µs, id), in queue order.
  std::vector<std::pair<int64_t, int>> model;
  uint32_t seed = 7;
  for (int step = 0; step < 600; ++step) {
    seed = seed * 1103515245u + 12345u;
    int id = static_cast<int>((seed >> 8) % TIMERS);
    std::erase_if(model, [id](const auto &e) { return e.second == id; });
    if ((seed >> 20) % 7 == 0) {
      timer_stop(t[id]);
    } else {
      ASSERT_EQ(timer_start(t[id], 1), 0);
      int64_t d = fake_clock_now_us() + static_cast<int64_t>(t[id]->period) * 1000;
      auto at = model.begin();
      while (at != model.end() && at->first < d) ++at;
      model.insert(at, {d, id});
    }
    if ((seed >> 24) % 3 == 0) fake_clock_advance_us(1000);
  }
  std::vector<int> expected;
  for (const auto &e : model) expected.push_back(e.second);
  fake_time_passes(31000);
  EXPECT_EQ(fired, expected);
  for (Timer *x : t) EXPECT_FALSE(timer_armed(x));
}

TEST_F(TimerTest, TimersStayUsableAfterAQueueReset) {
  count = 0;
  Timer *t = make(10, bump);
  timer_start(t, -1);
  timer_queue_reset();
  EXPECT_FALSE(timer_armed(t));
  EXPECT_EQ(timer_stop(t), -1);
  EXPECT_EQ(timer_start(t, 1), 0);
  EXPECT_EQ(timer_ms_left(t), 10);
  fake_time_passes(10);
  EXPECT_EQ(count, 1);
}

}  // namespace
