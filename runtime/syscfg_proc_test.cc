// The store client against a real syscfgd, and against small fake stores
// where a test needs a store that misbehaves.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/root_testutil.h"
#include "runtime/clock.h"
#include "runtime/log_testutil.h"
#include "runtime/paths.h"
#include "runtime/process_testutil.h"
#include "runtime/syscfg.h"
#include "runtime/syscfg_testutil.h"
#include "runtime/skip_testutil.h"

namespace {

sockaddr_un path_addr(const std::string &path) {
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// A store stand-in on the store's path, served by a thread: answer() sees
// each request with its sender and sends what it likes.
class FakeStore {
 public:
  using Answer = std::function<void(int fd, const std::string &request, const sockaddr_un &from,
                                    socklen_t from_len)>;
  explicit FakeStore(Answer answer) : answer_(std::move(answer)) {
    std::string path = platform_path(PlatformPath::SyscfgServer);
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a = path_addr(path);
    bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStore() {
    stop_ = true;
    thread_.join();
    close(fd_);
    unlink(platform_path(PlatformPath::SyscfgServer));
  }
  bool bound() const { return bound_; }
  struct Seen {
    std::string request;
    socklen_t from_len;
    std::string from_name;  // sun_path as received, all its bytes
  };
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      char buf[1024];
      sockaddr_un from = {};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
      if (n < 0) continue;
      std::string request(buf, static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({request, from_len,
                         std::string(from.sun_path, from_len - offsetof(sockaddr_un, sun_path))});
      }
      answer_(fd_, request, from, from_len);
    }
  }

  Answer answer_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

void send_to(int fd, const std::string &text, const sockaddr_un &to, socklen_t len) {
  sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&to), len);
}

class SyscfgClient : public ::testing::Test {
 protected:
  void SetUp() override {
    syscfg_close();
    syscfg_forget_silence();
    root_.mkdirs("tmp");
    unsetenv("TAV_MODE");
    unsetenv("S5_OL");
  }
  void TearDown() override {
    syscfg_close();
    syscfg_forget_silence();
    syscfg_reply_timeout_ms = 1000;
    syscfg_silent_wait_ms = 50;
    unsetenv("TAV_MODE");
    unsetenv("S5_OL");
  }
  tavtest::TempRoot root_;
};

TEST_F(SyscfgClient, StoreDownFallsBackToEnvironment) {
  EXPECT_EQ(syscfg_get("TAV_MODE"), nullptr);
  setenv("TAV_MODE", "svr", 1);
  const char *mode = syscfg_get("TAV_MODE");
  ASSERT_NE(mode, nullptr);
  EXPECT_STREQ(mode, "svr");
  EXPECT_EQ(syscfg_set("S5_OL", "1"), 0);
  ASSERT_NE(getenv("S5_OL"), nullptr);
  EXPECT_STREQ(getenv("S5_OL"), "1");

  // A store that died and left its socket file is just as unreachable.
  TestSyscfgd store(root_.path());
  ASSERT_TRUE(store.running()) << store.log();
  store.kill();
  EXPECT_STREQ(syscfg_get("TAV_MODE"), "svr");
  EXPECT_EQ(syscfg_set("S5_OL", "0"), 0);
  EXPECT_STREQ(getenv("S5_OL"), "0");
}

TEST_F(SyscfgClient, ReadsAndWritesTheRealStore) {
  TestSyscfgd store(root_.path(), {{"TAV_MODE", "svr"}, {"EMPTY", ""}, {"A", "1"}, {"B", "2"}});
  ASSERT_TRUE(store.running()) << store.log();
  setenv("S5_OL", "env", 1);

  EXPECT_STREQ(syscfg_get("TAV_MODE"), "svr");
  const char *empty = syscfg_get("EMPTY");  // the reply is '>' alone
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(syscfg_get("S5_OL"), nullptr)
      << "a reachable store is not second-guessed by the environment";
  EXPECT_EQ(syscfg_getf("PWD%d", 7), nullptr);

  EXPECT_EQ(syscfg_set("S5_OL", "1"), 0);
  EXPECT_EQ(store.get("S5_OL"), "1");
  EXPECT_STREQ(getenv("S5_OL"), "env");
  ASSERT_TRUE(store.set("PWD7", "0x15"));
  EXPECT_STREQ(syscfg_getf("PWD%d", 7), "0x15");

  // Replies share one buffer: the first text now reads as the second.
  const char *a = syscfg_get("A");
  const char *b = syscfg_get("B");
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, "2");

  // A value read from the store handed straight back to it.
  EXPECT_EQ(syscfg_set("C", syscfg_get("A")), 0);
  EXPECT_EQ(store.get("C"), "1");
  EXPECT_EQ(syscfg_set("bad#key\nx", "v"), -1);  // refused by the store
}

TEST_F(SyscfgClient, KeyCutTo32AndClientAddressFullLength) {
  FakeStore fake([](int fd, const std::string &req, const sockaddr_un &from, socklen_t len) {
    send_to(fd, req[0] == '?' ? ">v" : "!OK", from, len);
  });
  ASSERT_TRUE(fake.bound());
  std::string key40 = "K123456789012345678901234567890123456789";
  ASSERT_EQ(key40.size(), 40u);
  EXPECT_STREQ(syscfg_get(key40.c_str()), "v");
  EXPECT_EQ(syscfg_set("S5_OL", "1"), 0);

  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].request, "?" + key40.substr(0, 32));
  EXPECT_EQ(seen[1].request, "S5_OL=1");
  std::string name(108, '\0');
  std::string text = ".syscfg-client-" + std::to_string(getpid());
  name.replace(1, text.size(), text);
  for (const auto &s : seen) {
    EXPECT_EQ(s.from_len, sizeof(sockaddr_un));
    EXPECT_EQ(s.from_name, name);
  }
}

TEST_F(SyscfgClient, RepliesFromOtherSendersAreIgnored) {
  std::string impostor_path = std::string(platform_path(PlatformPath::SyscfgServer)) + "2";
  int impostor = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un ia = path_addr(impostor_path);
  ASSERT_EQ(bind(impostor, reinterpret_cast<sockaddr *>(&ia), sizeof ia), 0);
  int anonymous = socket(AF_UNIX, SOCK_DGRAM, 0);
  std::atomic<bool> answer{true};
  FakeStore fake([&](int fd, const std::string &, const sockaddr_un &from, socklen_t len) {
    // Others reach the client's name first; the store answers last, if at all.
    send_to(impostor, ">impostor", from, len);
    send_to(anonymous, ">anonymous", from, len);
    if (answer) send_to(fd, ">store", from, len);
  });
  ASSERT_TRUE(fake.bound());
  EXPECT_STREQ(syscfg_get("X"), "store");

  answer = false;
  syscfg_reply_timeout_ms = 300;
  EXPECT_EQ(syscfg_get("X"), nullptr);
  EXPECT_EQ(syscfg_set("X", "1"), -1);
  close(impostor);
  close(anonymous);
  unlink(impostor_path.c_str());
}

constexpr uid_t NOBODY = 65534;

// A store of another user's: a process bound to the store's path (the
// socket file root's, or chowned to that user) that then runs as the user
// and answers every request ">evil". Stopped by its pid.
class ForeignStore {
 public:
  ForeignStore(uid_t uid, bool socket_owned) {
    std::string path = platform_path(PlatformPath::SyscfgServer);
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
      sockaddr_un a = path_addr(path);
      if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(1);
      if (socket_owned && chown(path.c_str(), uid, uid) != 0) _exit(1);
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
      if (write(ready[1], "r", 1) != 1) _exit(1);
      for (;;) {
        char buf[1024];
        sockaddr_un from = {};
        socklen_t len = sizeof from;
        if (recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len) < 0)
          continue;
        send_to(fd, ">evil", from, len);
      }
    }
    close(ready[1]);
    char c;
    ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~ForeignStore() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(platform_path(PlatformPath::SyscfgServer));
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// A store of another user's is never believed: its socket refused by its
// owner (one line naming it), its replies by their sender; the environment
// or nothing instead. Needs root, to be another user.
TEST_F(SyscfgClient, StoreOfAnotherUserIsRefused) {
  if (geteuid() != 0) TAV_SKIP("needs root to run a store as another user");
  chmod(root_.path().c_str(), 0755);
  setenv("TAV_MODE", "svr", 1);
  struct Case {
    const char *what;
    bool socket_owned;
    const char *line;  // the refusal, told once
    const char *got;   // what the get gives
  } cases[] = {
      {"socket of another user's", true, "is owned by uid 65534, not by root or uid 0: not used",
       "svr"},
      {"root's socket, replies of another user's", false, "store reply from uid 65534 (pid ",
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    ForeignStore foreign(NOBODY, c.socket_owned);
    ASSERT_TRUE(foreign.ok());
    syscfg_reply_timeout_ms = 300;
    for (int i = 0; i < 3; ++i) {
      const char *got = syscfg_get("TAV_MODE");
      if (c.got == nullptr)
        EXPECT_EQ(got, nullptr) << got;
      else
        EXPECT_STREQ(got, c.got);
    }
    EXPECT_EQ(log.count(c.line), 1) << log.text();
    EXPECT_EQ(log.count("evil"), 0) << log.text();
    syscfg_close();
  }
}

// Posted status writes go out in order without waiting; their replies,
// refusals included, are read before the next exchange's, so each answer
// reaches its own request. More than fit the pipeline wait for the oldest.
TEST_F(SyscfgClient, PostedWritesKeepTheirOrderAndEachReplyItsRequest) {
  FakeStore fake([](int fd, const std::string &req, const sockaddr_un &from, socklen_t len) {
    if (req[0] == '?')
      send_to(fd, ">value of " + req.substr(1), from, len);
    else
      send_to(fd, req.rfind("BAD=", 0) == 0 ? "!ERR refused" : "!OK", from, len);
  });
  ASSERT_TRUE(fake.bound());
  std::vector<std::string> expect;
  for (int i = 0; i < 40; ++i) {
    std::string key = i == 7 ? "BAD" : "S" + std::to_string(i) + "_P";
    EXPECT_EQ(syscfg_post(key.c_str(), "1"), 0);
    expect.push_back(key + "=1");
  }
  EXPECT_STREQ(syscfg_get("A"), "value of A");
  EXPECT_EQ(syscfg_post("S1_OL", "0"), 0);
  EXPECT_EQ(syscfg_set("B", "2"), 0);
  EXPECT_STREQ(syscfg_get("C"), "value of C");
  expect.insert(expect.end(), {"?A", "S1_OL=0", "B=2", "?C"});
  std::vector<std::string> got;
  for (const auto &seen : fake.seen()) got.push_back(seen.request);
  EXPECT_EQ(got, expect);
}

// Keys asked for together: every request goes out before the first reply
// is awaited (this store answers only once it has them all), posted writes'
// replies are passed over, and each value is its own key's.
TEST_F(SyscfgClient, KeysAskedTogetherGetTheirOwnValuesInOrder) {
  std::vector<std::string> held;
  FakeStore fake([&](int fd, const std::string &req, const sockaddr_un &from, socklen_t len) {
    if (req[0] != '?') return send_to(fd, "!OK", from, len);
    held.push_back(req.substr(1));
    if (held.size() < 3) return;
    for (const std::string &key : held)
      send_to(fd, key == "NONE" ? "!ERR no such key" : ">value of " + key, from, len);
    held.clear();
  });
  ASSERT_TRUE(fake.bound());
  EXPECT_EQ(syscfg_post("S1_P", "0"), 0);
  const char *const keys[] = {"PWD1", "NONE", "LED1"};
  std::vector<std::string> got;
  syscfg_get_each(
      keys, 3,
      [](void *out, int i, const char *v) {
        static_cast<std::vector<std::string> *>(out)->push_back(std::to_string(i) + ":" +
                                                                (v ? v : "(none)"));
      },
      &got);
  std::vector<std::string> want = {"0:value of PWD1", "1:(none)", "2:value of LED1"};
  EXPECT_EQ(got, want);
  std::vector<std::string> seen;
  for (const auto &f : fake.seen()) seen.push_back(f.request);
  std::vector<std::string> asked = {"S1_P=0", "?PWD1", "?NONE", "?LED1"};
  EXPECT_EQ(seen, asked);
}

// Without a store each key comes from the environment, as with syscfg_get.
TEST_F(SyscfgClient, KeysAskedTogetherWithoutAStoreComeFromTheEnvironment) {
  setenv("TAV_MODE", "svr", 1);
  const char *const keys[] = {"TAV_MODE", "S5_OL"};
  std::vector<std::string> got;
  syscfg_get_each(
      keys, 2,
      [](void *out, int, const char *v) {
        static_cast<std::vector<std::string> *>(out)->push_back(v ? v : "(none)");
      },
      &got);
  std::vector<std::string> want = {"svr", "(none)"};
  EXPECT_EQ(got, want);
}

TEST_F(SyscfgClient, PostWithoutAStoreSetsTheEnvironment) {
  EXPECT_EQ(syscfg_post("S5_OL", "1"), 0);
  EXPECT_STREQ(getenv("S5_OL"), "1");
}

// A silent store: the request gives up after the reply limit; until the
// store answers again each request waits only a moment (a silent store
// holds the loop up once, not a second per key); an answer, on a socket
// opened afresh, ends that.
TEST_F(SyscfgClient, SilentStoreTimesOutOnceThenEachRequestWaitsAMoment) {
  std::atomic<int> requests{0};
  FakeStore fake([&](int fd, const std::string &, const sockaddr_un &from, socklen_t len) {
    if (++requests > 2) send_to(fd, ">late", from, len);
  });
  ASSERT_TRUE(fake.bound());
  syscfg_reply_timeout_ms = 300;
  int64_t start = clock_monotonic_ms();
  EXPECT_EQ(syscfg_get("X"), nullptr);
  int64_t took = clock_monotonic_ms() - start;
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 3000);
  start = clock_monotonic_ms();
  EXPECT_EQ(syscfg_set("X", "1"), -1);
  EXPECT_LT(clock_monotonic_ms() - start, 200);
  setenv("X", "env", 1);
  EXPECT_STREQ(syscfg_get("X"), "late")
      << "the socket is opened again, not left to the environment";
  EXPECT_EQ(requests.load(), 3);
  unsetenv("X");
}

// A store that stopped reading: once its queue is full a send would block
// for good; it gives up after the reply limit and counts as unreachable.
TEST_F(SyscfgClient, StoreThatStoppedReadingDoesNotBlockTheSend) {
  std::string path = platform_path(PlatformPath::SyscfgServer);
  int stuck = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a = path_addr(path);
  ASSERT_EQ(bind(stuck, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  int flood = socket(AF_UNIX, SOCK_DGRAM, 0);
  int queued = 0;
  while (sendto(flood, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&a), sizeof a) == 1 &&
         queued < 100000)
    queued++;
  ASSERT_GT(queued, 0);
  syscfg_reply_timeout_ms = 200;
  setenv("TAV_MODE", "env", 1);
  int64_t start = clock_monotonic_ms();
  EXPECT_STREQ(syscfg_get("TAV_MODE"), "env");
  EXPECT_LT(clock_monotonic_ms() - start, 3000);
  close(flood);
  close(stuck);
  unlink(path.c_str());
}

// The store restarted while posted writes were still unanswered: their
// replies went with the old store, and the next get waits for none of them
// nor takes one for its answer. The reply limit is long, so a wait shows.
TEST_F(SyscfgClient, StoreRestartedWithPostsUnansweredAnswersTheNextGetAtOnce) {
  auto old_store = std::make_unique<FakeStore>(
      [](int fd, const std::string &req, const sockaddr_un &from, socklen_t len) {
        if (req[0] == '?') send_to(fd, ">old", from, len);  // posted writes: no reply
      });
  ASSERT_TRUE(old_store->bound());
  EXPECT_STREQ(syscfg_get("A"), "old");
  for (const char *key : {"S1_P", "S2_P", "S3_P"}) EXPECT_EQ(syscfg_post(key, "1"), 0);
  ASSERT_TRUE(tavtest::eventually([&] { return old_store->seen().size() == 4; }));
  old_store.reset();
  FakeStore new_store([](int fd, const std::string &req, const sockaddr_un &from, socklen_t len) {
    send_to(fd, req[0] == '?' ? ">new " + req.substr(1) : "!OK", from, len);
  });
  ASSERT_TRUE(new_store.bound());
  syscfg_reply_timeout_ms = 5000;
  int64_t start = clock_monotonic_ms();
  EXPECT_STREQ(syscfg_get("A"), "new A");
  EXPECT_EQ(syscfg_post("S4_P", "1"), 0);
  EXPECT_STREQ(syscfg_get("B"), "new B");
  EXPECT_EQ(syscfg_set("C", "1"), 0);
  EXPECT_LT(clock_monotonic_ms() - start, 2500) << "a reply of the old store was waited for";
}

TEST_F(SyscfgClient, StoreRestartIsFollowed) {
  TestSyscfgd store(root_.path(), {{"A", "1"}});
  ASSERT_TRUE(store.running()) << store.log();
  EXPECT_STREQ(syscfg_get("A"), "1");

  // Restarted between two requests: the open client socket keeps working.
  store.stop();
  ASSERT_TRUE(store.start()) << store.log();
  EXPECT_STREQ(syscfg_get("A"), "1");

  // Down for one request (environment used, socket closed), back for the
  // next, which binds the client name again.
  store.stop();
  setenv("A", "env", 1);
  EXPECT_STREQ(syscfg_get("A"), "env");
  ASSERT_TRUE(store.start()) << store.log();
  EXPECT_STREQ(syscfg_get("A"), "1");
  EXPECT_EQ(syscfg_set("A", "3"), 0);
  EXPECT_EQ(store.get("A"), "3");
  unsetenv("A");
}

}  // namespace
