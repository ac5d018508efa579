#include "runtime/app.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/clock_testutil.h"
#include "runtime/log_testutil.h"
#include "runtime/timer.h"

namespace {

// Pipes and socketpairs of one test, closed at its end.
class LoopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    app_reset();
    timer_queue_reset();
    for (int fd : fds_) close(fd);
  }
  // A pipe whose read end is already readable when fill is set.
  int readable_pipe(bool fill = true) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    fds_.push_back(p[0]);
    fds_.push_back(p[1]);
    if (fill) {
      EXPECT_EQ(write(p[1], "x", 1), 1);
    }
    return p[0];
  }
  std::vector<int> fds_;
};

struct Call {
  std::string who;
  int events;
  int fd;
};
std::vector<Call> calls;

void record_a(void *context, int events, int fd) {
  calls.push_back({context ? static_cast<const char *>(context) : "a", events, fd});
}
void record_b(void *, int events, int fd) { calls.push_back({"b", events, fd}); }

TEST_F(LoopTest, WatchingTheSameTripleTwiceReplacesItsEvents) {
  int fd = readable_pipe(false);
  EXPECT_EQ(app_watch(fd, POLLIN, nullptr, record_a), 1);
  EXPECT_EQ(app_watch(fd, POLLOUT, nullptr, record_a), 0);  // index of the entry
  EXPECT_EQ(watch_table.count, 1);
  EXPECT_EQ(watch_table.polls[0].events, POLLOUT);
  EXPECT_EQ(app_watch(fd, POLLIN, nullptr, record_b), 2);  // new triple
  EXPECT_EQ(watch_table.capacity, 16);
}

TEST_F(LoopTest, TableGrowsBySixteenAndKeepsEntries) {
  int fd = readable_pipe(false);
  static char contexts[40];
  for (int i = 0; i < 40; ++i) EXPECT_EQ(app_watch(fd, POLLIN, &contexts[i], record_a), i + 1);
  EXPECT_EQ(watch_table.capacity, 48);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(watch_table.handlers[i].context, &contexts[i]);
}

TEST_F(LoopTest, OneDescriptorWithTwoHandlersCallsBothInTableOrder) {
  calls.clear();
  int fd = readable_pipe();
  app_watch(fd, POLLIN, nullptr, record_b);
  app_watch(fd, POLLIN, nullptr, record_a);
  EXPECT_EQ(app_poll_once(0), 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].who, "b");
  EXPECT_EQ(calls[1].who, "a");
  EXPECT_EQ(calls[0].events, EV_READ);
  EXPECT_EQ(calls[0].fd, fd);
  EXPECT_EQ(trace_depth(), 0);
}

TEST_F(LoopTest, UnwatchOfAnUnknownTripleChangesNothing) {
  int fd = readable_pipe(false);
  app_watch(fd, POLLIN, nullptr, record_a);
  EXPECT_EQ(app_unwatch(fd, nullptr, record_b), -1);
  EXPECT_EQ(app_unwatch(fd + 100, nullptr, record_a), -1);
  EXPECT_EQ(watch_table.removed, 0);
  EXPECT_EQ(app_unwatch(fd, nullptr, record_a), 0);
  EXPECT_EQ(watch_table.removed, 1);
  EXPECT_EQ(watch_table.polls[0].fd, -1);
  EXPECT_EQ(watch_table.polls[0].events, 0);
  // The removed entry is not found again.
  EXPECT_EQ(app_unwatch(fd, nullptr, record_a), -1);
  EXPECT_EQ(app_unwatch(-1, nullptr, record_a), -1);
  EXPECT_EQ(watch_table.removed, 1);
}

TEST_F(LoopTest, CompactionKeepsTheOrderOfTheSurvivors) {
  calls.clear();
  int first = readable_pipe(), second = readable_pipe(), third = readable_pipe();
  app_watch(first, POLLIN, const_cast<char *>("first"), record_a);
  app_watch(second, POLLIN, const_cast<char *>("second"), record_a);
  app_watch(third, POLLIN, const_cast<char *>("third"), record_a);
  app_unwatch(second, const_cast<char *>("second"), record_a);
  EXPECT_EQ(app_poll_once(0), 2);
  EXPECT_EQ(watch_table.count, 2);
  EXPECT_EQ(watch_table.removed, 0);
  EXPECT_EQ(watch_table.polls[0].fd, first);
  EXPECT_EQ(watch_table.polls[1].fd, third);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].who, "first");
  EXPECT_EQ(calls[1].who, "third");
}

int later_fd = -1;
void unwatch_later(void *, int, int) {
  calls.push_back({"unwatcher", 0, 0});
  app_unwatch(later_fd, nullptr, record_b);
}

TEST_F(LoopTest, HandlerThatUnwatchesALaterReadyEntry) {
  calls.clear();
  int fd = readable_pipe();
  later_fd = readable_pipe();
  app_watch(fd, POLLIN, nullptr, unwatch_later);
  app_watch(later_fd, POLLIN, nullptr, record_b);
  EXPECT_EQ(app_poll_once(0), 2);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].who, "unwatcher");
}

int fresh_fd = -1;
void watch_fresh(void *, int, int) {
  calls.push_back({"watcher", 0, 0});
  // Enough new entries to move the arrays.
  for (int i = 0; i < 20; ++i)
    app_watch(fresh_fd, POLLIN, reinterpret_cast<void *>(i + 1), record_b);
}

TEST_F(LoopTest, EntriesWatchedDuringDispatchWaitForTheNextPoll) {
  calls.clear();
  int fd = readable_pipe(), other = readable_pipe();
  fresh_fd = readable_pipe();
  app_watch(fd, POLLIN, nullptr, watch_fresh);
  app_watch(other, POLLIN, nullptr, record_b);
  EXPECT_EQ(app_poll_once(0), 2);
  ASSERT_EQ(calls.size(), 2u);  // the watcher and b; none of the new entries
  EXPECT_EQ(calls[1].who, "b");
  EXPECT_EQ(watch_table.count, 22);
  app_unwatch(fd, nullptr, watch_fresh);
  app_unwatch(other, nullptr, record_b);
  calls.clear();
  EXPECT_EQ(app_poll_once(0), 20);
  EXPECT_EQ(calls.size(), 20u);
}

// Descriptors that become ready in the reverse order of the table are still
// dispatched in the table's order; a descriptor closed and its number given
// to a new one watched the same way between two passes is watched anew.
TEST_F(LoopTest, ReadyEntriesFollowTheTableAndReusedNumbersAreWatchedAnew) {
  calls.clear();
  static const char *names[] = {"0", "1", "2", "3", "4", "5"};
  int p[6][2];
  for (auto &q : p) {
    ASSERT_EQ(pipe(q), 0);
    fds_.push_back(q[1]);
  }
  for (int i = 0; i < 6; ++i) app_watch(p[i][0], POLLIN, const_cast<char *>(names[i]), record_a);
  EXPECT_EQ(app_poll_once(0), 0);
  for (int i = 5; i >= 0; i -= 2) ASSERT_EQ(write(p[i][1], "x", 1), 1);
  EXPECT_EQ(app_poll_once(0), 3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].who + calls[1].who + calls[2].who, "135");

  // Entry 3 goes; its number comes back as a new pipe, watched the same way.
  int old = p[3][0];
  app_unwatch(old, const_cast<char *>(names[3]), record_a);
  close(old);
  int q[2];
  ASSERT_EQ(pipe(q), 0);
  if (q[0] != old) {
    ASSERT_EQ(dup2(q[0], old), old);
    close(q[0]);
  }
  fds_.push_back(q[1]);
  app_watch(old, POLLIN, const_cast<char *>(names[3]), record_a);
  calls.clear();
  ASSERT_EQ(write(q[1], "y", 1), 1);
  // 1 and 5 are still readable; the new entry 3 comes last in the table.
  EXPECT_EQ(app_poll_once(0), 3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].who + calls[1].who + calls[2].who, "153");
  EXPECT_EQ(calls[2].fd, old);
  for (int i = 0; i < 6; ++i) close(p[i][0] == old ? -1 : p[i][0]);
  close(old);
}

// The files the loop's kernel wait set holds for descriptor fd: the inode
// of each (from the epoll descriptor's fdinfo, in hex).
std::vector<std::string> wait_set_files(int fd) {
  std::vector<std::string> files;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return files;
  while (dirent *e = readdir(dir)) {
    char link[64] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(path.c_str(), link, sizeof link - 1) <= 0) continue;
    if (strcmp(link, "anon_inode:[eventpoll]") != 0) continue;
    FILE *f = fopen((std::string("/proc/self/fdinfo/") + e->d_name).c_str(), "r");
    if (!f) continue;
    char line[256];
    int tfd;
    char ino[32];
    while (fgets(line, sizeof line, f)) {
      const char *at = strstr(line, " ino:");
      if (sscanf(line, "tfd: %d", &tfd) == 1 && tfd == fd && at &&
          sscanf(at, " ino:%31s", ino) == 1)
        files.push_back(ino);
    }
    fclose(f);
  }
  closedir(dir);
  return files;
}

std::string inode_hex(int fd) {
  struct stat st = {};
  fstat(fd, &st);
  char buf[32];
  snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(st.st_ino));
  return buf;
}

int replaced_fd = -1, replaced_writer = -1;
// Unwatches and closes its descriptor, and watches a new pipe under the
// same number in the same turn.
void replace_own_fd(void *, int events, int fd) {
  calls.push_back({"old", events, fd});
  app_unwatch(fd, nullptr, replace_own_fd);
  close(fd);
  int q[2];
  if (pipe(q) != 0) return;
  if (q[0] != fd) {
    dup2(q[0], fd);
    close(q[0]);
  }
  replaced_fd = fd;
  replaced_writer = q[1];
  app_watch(fd, POLLIN, nullptr, record_b);
}

// The old file lives on in another descriptor and stays readable: had the
// wait set kept it, its events would come back under the reused number at
// every pass.
TEST_F(LoopTest, UnwatchedDescriptorLeavesTheKernelWaitSetAtOnce) {
  calls.clear();
  int fd = readable_pipe();
  int keep = dup(fd);
  ASSERT_GE(keep, 0);
  app_watch(fd, POLLIN, nullptr, replace_own_fd);
  EXPECT_EQ(app_poll_once(0), 1);
  ASSERT_EQ(replaced_fd, fd);
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(app_poll_once(0), 0) << pass;
  ASSERT_EQ(calls.size(), 1u);  // the old handler once, the new one not yet
  EXPECT_EQ(wait_set_files(fd), std::vector<std::string>{inode_hex(fd)});
  ASSERT_EQ(write(replaced_writer, "y", 1), 1);
  EXPECT_EQ(app_poll_once(0), 1);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].who, "b");
  app_unwatch(fd, nullptr, record_b);
  close(keep);
  close(replaced_writer);
  fds_.push_back(fd);
}

TEST_F(LoopTest, ErrorBitsBecomeEvErrorWithOneLogLine) {
  calls.clear();
  LogCapture log;  // first, so its file cannot take the closed number below
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  close(p[1]);  // POLLIN | POLLHUP
  fds_.push_back(p[0]);
  int closed[2];
  ASSERT_EQ(pipe(closed), 0);
  close(closed[0]);
  close(closed[1]);  // POLLNVAL
  app_watch(p[0], POLLIN, nullptr, record_a);
  app_watch(closed[0], POLLIN, nullptr, record_b);
  EXPECT_EQ(app_poll_once(0), 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].events, EV_READ | EV_ERROR);
  EXPECT_EQ(calls[1].events, EV_ERROR);
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("  dispatch_sock_events(): app.cc: "), std::string::npos);
  EXPECT_NE(lines[0].find(": error: " + std::to_string(p[0]) + "\n"), std::string::npos);
  EXPECT_NE(lines[1].find(": error: " + std::to_string(closed[0]) + "\n"), std::string::npos);
  // The loop neither closes nor unwatches them: it parks them, out of the
  // poll set, so the next pass does not call their handlers again.
  EXPECT_TRUE(app_parked(p[0], nullptr, record_a));
  EXPECT_TRUE(app_parked(closed[0], nullptr, record_b));
  EXPECT_NE(fcntl(p[0], F_GETFD), -1);
  EXPECT_EQ(app_poll_once(0), 0);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(app_unwatch(p[0], nullptr, record_a), 0);  // a parked entry is still found
}

void unwatch_on_error(void *, int events, int fd) {
  calls.push_back({"u", events, fd});
  app_unwatch(fd, nullptr, unwatch_on_error);
}

// A descriptor that keeps hanging up costs one line and one handler call a
// second, not a pass of the loop each; a line a minute while it lasts; and
// the entry is polled again as soon as the fault has gone.
TEST_F(LoopTest, LastingFaultIsRetriedOnceASecondAndLoggedOnceAMinute) {
  calls.clear();
  fake_clock_install();
  LogCapture log;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[1]);  // POLLHUP for ever
  fds_.push_back(p[0]);
  app_watch(p[0], POLLIN, nullptr, record_a);
  EXPECT_EQ(app_poll_once(0), 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(log.lines().size(), 1u);

  fake_time_passes(999, 10);
  EXPECT_EQ(calls.size(), 1u);
  fake_time_passes(58001, 10);
  EXPECT_EQ(calls.size(), 59u);
  EXPECT_TRUE(log.lines().empty());
  fake_time_passes(1500, 10);  // 60.5 s since the first line
  EXPECT_EQ(calls.size(), 61u);
  EXPECT_EQ(calls.back().events, EV_ERROR);
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": error: " + std::to_string(p[0]) + "\n"), std::string::npos)
      << lines[0];
  for (int i = 0; i < 5; ++i) app_poll_once(0);
  EXPECT_EQ(calls.size(), 61u);

  // The fault goes: the descriptor number now stands for a healthy pipe.
  int healthy[2];
  ASSERT_EQ(pipe(healthy), 0);
  ASSERT_EQ(dup2(healthy[0], p[0]), p[0]);
  close(healthy[0]);
  fds_.push_back(healthy[1]);
  fake_time_passes(1000, 10);
  EXPECT_FALSE(app_parked(p[0], nullptr, record_a));
  EXPECT_EQ(calls.size(), 61u);  // back in the poll set without a call
  ASSERT_EQ(write(healthy[1], "x", 1), 1);
  EXPECT_EQ(app_poll_once(0), 1);
  ASSERT_EQ(calls.size(), 62u);
  EXPECT_EQ(calls.back().events, EV_READ);
  EXPECT_TRUE(log.lines().empty());
  fake_clock_uninstall();
}

// A handler that takes the error itself (a refused connect, a lost link)
// and unwatches its descriptor gets no line from the loop.
TEST_F(LoopTest, ErrorTakenByItsHandlerWritesNoLine) {
  calls.clear();
  LogCapture log;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[1]);
  fds_.push_back(p[0]);
  app_watch(p[0], POLLIN, nullptr, unwatch_on_error);
  EXPECT_EQ(app_poll_once(0), 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].events, EV_ERROR);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(app_unwatch(p[0], nullptr, unwatch_on_error), -1);
}

TEST_F(LoopTest, SocketpairWriteReadiness) {
  calls.clear();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  fds_.push_back(sv[0]);
  fds_.push_back(sv[1]);
  ASSERT_EQ(write(sv[1], "y", 1), 1);
  app_watch(sv[0], POLLIN | POLLOUT, nullptr, record_a);
  EXPECT_EQ(app_poll_once(0), 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].events, EV_READ | EV_WRITE);
}

TEST_F(LoopTest, PollWithNothingReadyReturnsZero) {
  calls.clear();
  app_watch(readable_pipe(false), POLLIN, nullptr, record_a);
  EXPECT_EQ(app_poll_once(0), 0);
  EXPECT_TRUE(calls.empty());
}

int stop_code = 0;
void stop_loop(void *, int, int fd) {
  char c;
  EXPECT_EQ(read(fd, &c, 1), 1);
  app_stop(stop_code);
}

TEST_F(LoopTest, RunReturnsTheLowSixteenBitsOfTheStopCode) {
  for (int code : {65536 + 7, 0, 65535}) {
    SCOPED_TRACE(code);
    app_reset();
    stop_code = code;
    app_watch(readable_pipe(), POLLIN, nullptr, stop_loop);
    EXPECT_EQ(app_run(), code & 0xFFFF);
    EXPECT_NE(watch_table.stop, 0);
  }
}

int fired_at_990 = 0, fired_at_1010 = 0;
void fire_990(void *) { ++fired_at_990; }
void fire_1010(void *) { ++fired_at_1010; }

// A clock that moves on by 1 ms at every reading: the loop's passes after a
// stop can be counted by the timers they reach.
int64_t ticking_us = 0;
int ticking_clock(struct timeval *now) {
  ticking_us += 1000;
  now->tv_sec = static_cast<time_t>(ticking_us / 1000000);
  now->tv_usec = static_cast<suseconds_t>(ticking_us % 1000000);
  return 0;
}

// A deadline less than 1 ms ahead rounds the wait down to 0: the loop waits
// out the fraction instead of passing round and round until it is due.
int subms_reads = 0;
int reads_when_fired = -1;
int subms_clock(struct timeval *now) {
  ++subms_reads;
  return gettimeofday(now, nullptr);
}
void fired_stop(void *) {
  if (reads_when_fired < 0) reads_when_fired = subms_reads;
  app_stop(0);
}

TEST_F(LoopTest, SubMillisecondWaitIsSleptNotPolledAway) {
  clock_set_source(subms_clock);
  // With the deadline 0.8 ms ahead or more, a loop that polled without
  // waiting would read the clock many times over before it came.
  Timer *t = timer_new(1, nullptr, fired_stop, "fired_stop");
  subms_reads = 0;
  reads_when_fired = -1;
  timer_start(t, 1);
  EXPECT_EQ(app_run(), 0);
  clock_set_source(nullptr);
  timer_free(t);
  EXPECT_GE(reads_when_fired, 1);
  // Arming, then a few passes (each a timer run and a look at the deadline).
  EXPECT_LE(reads_when_fired, 12);
}

TEST_F(LoopTest, StoppedLoopRunsTheTimersAThousandTimesMore) {
  ticking_us = 1000000000;
  fired_at_990 = fired_at_1010 = 0;
  clock_set_source(ticking_clock);
  Timer *soon = timer_new(990, nullptr, fire_990, "fire_990");
  Timer *late = timer_new(1010, nullptr, fire_1010, "fire_1010");
  timer_start(soon, 1);
  timer_start(late, 1);
  stop_code = 3;
  app_watch(readable_pipe(), POLLIN, nullptr, stop_loop);
  EXPECT_EQ(app_run(), 3);
  clock_set_source(nullptr);
  // About 1001 readings after arming: the 990 ms timer was reached, the
  // 1010 ms one not.
  EXPECT_EQ(fired_at_990, 1);
  EXPECT_EQ(fired_at_1010, 0);
  timer_free(soon);
  timer_free(late);
}

void ignore_alarm(int) {}

TEST_F(LoopTest, InterruptedPollLogsOneSyserrorLine) {
  app_watch(readable_pipe(false), POLLIN, nullptr, record_a);
  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = ignore_alarm;
  sigaction(SIGALRM, &sa, &old);
  // Every 20 ms, not once: on a loaded machine a single alarm may come
  // before the wait has begun, and then nothing would end it.
  struct itimerval every20ms = {{0, 20000}, {0, 20000}};
  struct itimerval off = {};
  LogCapture log;
  setitimer(ITIMER_REAL, &every20ms, nullptr);
  EXPECT_EQ(app_poll_once(10000), -1);
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("  SYSERROR: app_run(): app.cc: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(std::string(": ") + strerror(EINTR) + "\n"), std::string::npos)
      << lines[0];
}

TEST(Trace, PushAndPop) {
  app_reset();
  EXPECT_EQ(trace_push(record_a), 1);
  EXPECT_EQ(trace_push(record_b), 2);
  trace_pop(record_a);  // not the top: nothing changes
  EXPECT_EQ(trace_depth(), 2);
  trace_pop(record_b);
  trace_pop(record_a);
  trace_pop(record_a);  // empty: nothing changes
  EXPECT_EQ(trace_depth(), 0);
  // Past its 256 slots the stack keeps counting and unwinds in pairs.
  for (int i = 0; i < 300; ++i) trace_push(record_a);
  EXPECT_EQ(trace_depth(), 300);
  for (int i = 0; i < 300; ++i) trace_pop(record_a);
  EXPECT_EQ(trace_depth(), 0);
}

// ---- Signals handed to the loop -------------------------------------------

std::vector<std::string> order;
void on_signal(int signo) { order.push_back("hook " + std::to_string(signo)); }
void on_ready(void *, int, int) { order.push_back("handler"); }
void note_alarm(int signo) { app_signal_note(signo); }

TEST_F(LoopTest, SignalHookRunsAfterPollBeforeDispatch) {
  order.clear();
  app_signal_hook(on_signal);
  app_watch(readable_pipe(), POLLIN, nullptr, on_ready);
  app_signal_note(SIGTERM);
  EXPECT_GE(app_poll_once(-1), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"hook " + std::to_string(SIGTERM), "handler"}));
  order.clear();
  app_poll_once(0);  // the note is used up
  EXPECT_EQ(order, (std::vector<std::string>{"handler"}));
}

TEST_F(LoopTest, SignalWakesAWaitingPoll) {
  order.clear();
  app_signal_hook(on_signal);
  app_watch(readable_pipe(false), POLLIN, nullptr, on_ready);
  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = note_alarm;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, &old);
  struct itimerval in20ms = {{0, 0}, {0, 20000}};
  setitimer(ITIMER_REAL, &in20ms, nullptr);
  LogCapture log;
  struct timeval t0, t1;
  gettimeofday(&t0, nullptr);
  int n = app_poll_once(10000);
  gettimeofday(&t1, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"hook " + std::to_string(SIGALRM)}));
  EXPECT_LT(t1.tv_sec - t0.tv_sec, 5);
  // Interrupted (rather than woken by the pipe): one line with EINTR's text.
  std::string lines = log.take();
  if (n < 0) {
    EXPECT_EQ(lines.rfind("  SYSERROR: app_run(): app.cc: ", 0), 0u) << lines;
    EXPECT_NE(lines.find(strerror(EINTR)), std::string::npos) << lines;
  } else {
    EXPECT_EQ(lines, "");
  }
}

int clock_readings = 0;
int counting_clock(struct timeval *now) {
  ++clock_readings;
  now->tv_sec = 1000;
  now->tv_usec = 0;
  return 0;
}
void stop_on_signal(int) { app_stop(5); }

TEST_F(LoopTest, IdleLoopWaitsWithoutLimitUntilASignalStopsIt) {
  clock_set_source(counting_clock);
  clock_readings = 0;
  app_signal_hook(stop_on_signal);
  app_watch(readable_pipe(false), POLLIN, nullptr, record_a);
  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = note_alarm;
  sigaction(SIGALRM, &sa, &old);
  struct itimerval in30ms = {{0, 0}, {0, 30000}};
  LogCapture log;  // the interrupted poll's line
  setitimer(ITIMER_REAL, &in30ms, nullptr);
  EXPECT_EQ(app_run(), 5);
  sigaction(SIGALRM, &old, nullptr);
  clock_set_source(nullptr);
  // One pass (one timer run, then poll without a limit), then the 1000 runs
  // after the stop: the loop did not spin while it waited.
  EXPECT_EQ(clock_readings, 1001);
}

TEST(Hooks, SigpipeIsLoggedAndTheWriteFails) {
  void (*old)(int) = signal(SIGPIPE, sigio_handler);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  LogCapture log;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(write(p[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);  // the hook stayed installed
  EXPECT_EQ(lines[0].rfind("  sigio_handler(): app.cc: ", 0), 0u);
  EXPECT_NE(lines[0].find(": SIGPIPE!\n"), std::string::npos);
  close(p[1]);
  signal(SIGPIPE, old);
}

// A hook registered before app_atexit runs after it (exit runs them in
// reverse): it sees whether the descriptors are still open and says so in
// the exit status, since standard error is closed by then.
int exit_probe_fd = -1;

void exit_probe() {
  bool closed = fcntl(exit_probe_fd, F_GETFD) == -1 && errno == EBADF;
  _exit(closed ? 0 : 3);
}

TEST(HooksDeathTest, ExitHookLogsAndClosesDescriptors) {
  EXPECT_EXIT(
      {
        int p[2];
        if (pipe(p) != 0) _exit(4);
        exit_probe_fd = p[1];
        atexit(exit_probe);
        atexit(app_atexit);
        exit(0);
      },
      testing::ExitedWithCode(0), "  app_atexit\\(\\): app\\.cc: [0-9]+: exiting \\.\\.\\.");
}

}  // namespace
