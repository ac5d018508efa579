// The daemon's long link timers in a real process, with its clock running
// ten times faster under libfaketime: a TCP channel whose server refuses
// retries every 10 s of its time from the next local port, and a connect
// that is never answered gives up after 10 s of its time. Real waits are
// short and their bounds generous.
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/root_testutil.h"
#include "gpio/gpio_testutil.h"
#include "link/cli_net_fixture.h"
#include "runtime/clock.h"
#include "runtime/log_testutil.h"
#include "runtime/process_testutil.h"
#include "runtime/pty_testutil.h"
#include "runtime/skip_testutil.h"

namespace linktest {
namespace {

std::string faketime_lib() {
  glob_t g = {};
  std::string found;
  if (glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    found = g.gl_pathv[0];
  globfree(&g);
  return found;
}

// tav_sim with one slot (a pseudo-terminal as its device) and one TCP
// channel, its log in a file.
class FastDaemon {
 public:
  FastDaemon(const tavtest::TempRoot &root, const std::string &lib) : root_(root), lib_(lib) {}
  ~FastDaemon() { stop(); }

  bool start(const std::string &server) {
    root_.mkdirs("dev");
    master_ = pty_card(root_.at("dev/tav1"), &slave_);
    if (master_ < 0) return false;
    log_path_ = root_.at("daemon.log");

    std::string bin = TAV_BIN_DIR "/tav_sim";
    std::vector<std::string> env = {"TAV_SIM_ROOT=" + root_.path(), "TAV_MODE=cli",
                                    "TAV_NET_TYPE=1", "LD_PRELOAD=" + lib_, "FAKETIME=+0 x10"};
    for (const std::string &v : tavtest::environment_without({"TAV_", "LD_PRELOAD=", "FAKETIME"}))
      env.push_back(v);
    int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    bool started = daemon_.start({bin, "-s", server}, env, null_fd, log);
    close(log);
    close(null_fd);
    return started;
  }

  void stop() {
    if (daemon_.running()) {
      daemon_.signal(SIGQUIT);
      if (daemon_.wait_exit(5000) == -1) daemon_.kill();
    }
    for (int fd : {master_, slave_})
      if (fd >= 0) close(fd);
    master_ = slave_ = -1;
  }

  std::string log() const { return tavtest::read_file(log_path_); }

  // Waits until the log holds needle count times; the real time it took
  // from now, or -1 when the bound ran out.
  int64_t wait_for(const std::string &needle, int count, int64_t bound_ms) const {
    int64_t start = clock_monotonic_ms();
    while (clock_monotonic_ms() - start < bound_ms) {
      if (static_cast<int>(count_of(log(), needle)) >= count) return clock_monotonic_ms() - start;
      usleep(20000);
    }
    return -1;
  }

 private:
  const tavtest::TempRoot &root_;
  std::string lib_;
  std::string log_path_;
  tavtest::ChildProcess daemon_;
  int master_ = -1;
  int slave_ = -1;
};

class FastClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = faketime_lib();
    if (lib_.empty()) TAV_SKIP("libfaketime.so.1 not found (package libfaketime)");
    gpio_ = new TestGpioController(root_.at("dev/gpio"));
    ASSERT_TRUE(gpio_->ok());
  }
  void TearDown() override { delete gpio_; }

  tavtest::TempRoot root_;
  TestGpioController *gpio_ = nullptr;
  std::string lib_;
};

TEST_F(FastClockTest, RefusedConnectIsRetriedEvery10sFromTheNextPort) {
  int closed = loopback_socket(SOCK_STREAM);
  std::string port = std::to_string(port_of(closed));
  FastDaemon daemon(root_, lib_);
  ASSERT_TRUE(daemon.start("127.0.0.1:" + port));
  const std::string refused = "cli:1, cannot connect to 127.0.0.1:" + port + ": Connection refused";
  ASSERT_GE(daemon.wait_for(refused, 1, 10000), 0) << daemon.log();
  // Two periods of 10 s of the daemon's time are 2 s of ours.
  int64_t took = daemon.wait_for(refused, 3, 20000);
  ASSERT_GE(took, 0) << daemon.log();
  EXPECT_GT(took, 1500);
  std::string log = daemon.log();
  size_t a = log.find("port:30201 before connect");
  size_t b = log.find("port:30401 before connect");
  size_t c = log.find("port:30601 before connect");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  daemon.stop();
  close(closed);
}

TEST_F(FastClockTest, UnansweredConnectGivesUpAfter10s) {
  int full = loopback_socket(SOCK_STREAM);
  ASSERT_EQ(listen(full, 0), 0);
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in to = loopback(port_of(full));
  ASSERT_EQ(connect(filler, reinterpret_cast<struct sockaddr *>(&to), sizeof to), 0);
  std::string port = std::to_string(port_of(full));
  FastDaemon daemon(root_, lib_);
  ASSERT_TRUE(daemon.start("127.0.0.1:" + port));
  ASSERT_GE(daemon.wait_for("port:30201 before connect", 1, 10000), 0) << daemon.log();
  int64_t took = daemon.wait_for(
      "cli:1, cannot connect to 127.0.0.1:" + port + ": Connection timed out", 1, 20000);
  ASSERT_GE(took, 0) << daemon.log();
  EXPECT_GT(took, 600);  // 10 s of the daemon's time: 1 s of ours
  daemon.stop();
  close(filler);
  close(full);
}

}  // namespace
}  // namespace linktest
