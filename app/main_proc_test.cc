// The tav_sim executable as a real process: SIM devices on pseudo-terminals,
// a real configuration store, the test GPIO controller on its socket, the
// control FIFO and loopback servers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tav_sim_testutil.h"
#include "runtime/app_options_testutil.h"
#include "runtime/clock.h"
#include "runtime/root_testutil.h"
#include "link/cli_testutil.h"
#include "gpio/gpio_testutil.h"
#include "link/protocol.h"
#include "runtime/syscfg_testutil.h"

namespace {

using namespace tavtest;

const std::string TAV_SIM = TAV_BIN_DIR "/tav_sim";

// Lines of the log holding needle, in order.
std::vector<std::string> lines_with(const std::string &log, const std::string &needle) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // A last line without a newline still counts; start then moves past the end and the loop
    // stops.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// The channel indexes of the "Creating cli<n>" lines, in order.
std::vector<int> created(const std::string &log) {
  // The 12 added below is the length of "Creating cli", so "Creating cli9" yields 9.
  std::vector<int> out;
  for (const std::string &l : lines_with(log, "Creating cli"))
    out.push_back(atoi(l.c_str() + l.find("Creating cli") + 12));
  return out;
}

// Gives each test its own root with a FIFO, a GPIO controller and a UDP server; the test itself
// seeds the store and starts the daemon, in that order, because the daemon looks for its settings
// at start. Members are destroyed in reverse order, so the daemon goes first and the root
// directory last. A fatal assertion in a helper returns only from that helper, not from the test.
class TavSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.mkdirs("etc");
    root.mkdirs("home");
    // The FIFO has to exist beforehand: fifo_send opens it without creating it.
    ASSERT_EQ(mkfifo(root.at("etc/ipin").c_str(), 0600), 0);
    ASSERT_TRUE(gpio.ok());
  }
  void TearDown() override {
    if (daemon) daemon->stop();
  }

  // A fresh store: nothing is left from an earlier one on the same root.
  void start_store(const SyscfgSeed &seed) {
    // The old store process is ended before its file is removed, and the file is removed before
    // the new one starts on the same path.
    store.reset();
    unlink(root.at("var/lib/syscfg/store").c_str());
    store = std::make_unique<TestSyscfgd>(root.path(), seed);
    ASSERT_TRUE(store->running()) << store->log();
  }
  void start(const std::vector<std::string> &args = {}, const TavSimProcess::Env &env = {}) {
    // The controller outlives each daemon and keeps counting, so running() needs the count from
    // before this start.
    reads_at_start = gpio.reads();
    daemon = std::make_unique<TavSimProcess>(TAV_SIM, root.path(), args, env);
    ASSERT_TRUE(daemon->started());
  }
  // The loop is running once the keypad has scanned a few times.
  bool running() {
    // One keypad scan makes nine reads, so 27 reads are three scans. This works without the log,
    // which one test cannot read.
    return eventually([&] { return gpio.reads() - reads_at_start >= 27; });
  }
  std::string server_text(int port) { return "127.0.0.1:" + std::to_string(port); }

  TempRoot root;
  TestGpioController gpio;  // at <root>/dev/gpio
  UdpSink server;
  std::unique_ptr<TestSyscfgd> store;
  std::unique_ptr<TavSimProcess> daemon;
  int reads_at_start = 0;
};

// Slot 5 has no device, so SOFF5 must leave no POWER_ line and only the line for slot 9 is
// expected.
TEST_F(TavSimTest, ChannelsOnlyForExistingDevicesInIndexOrder) {
  PtySlots ptys(root.path(), {1, 2, 3, 4, 9});
  ASSERT_TRUE(ptys.ok());
  start_store({{"TAV_SVR", server_text(server.port())}, {"TAV_ID", "7"}});
  start();
  ASSERT_TRUE(fifo_send(root.path(), "SOFF9\nSOFF5\n"));
  ASSERT_TRUE(daemon->wait_log("id:9 POWER_OFF")) << daemon->log();
  std::string log = daemon->log();
  EXPECT_EQ(created(log), (std::vector<int>{1, 2, 3, 4, 9}));
  EXPECT_EQ(lines_with(log, "POWER_").size(), 1u) << log;

  bool off = eventually([&] {
    // The id on the wire is TAV_ID * 1000 + channel index: 7 * 1000 + 9 = 7009.
    for (auto &m : server.take(100))
      if (m.type == MSG_SIM_OFF && m.id == 7009u) return true;
    return false;
  });
  EXPECT_TRUE(off);
  EXPECT_EQ(store->get("S9_P"), std::optional<std::string>("0"));
  EXPECT_EQ(store->get("S9_OL"), std::optional<std::string>("0"));

  // A normal exit with status 0 shows that SIGTERM was enough; after the SIGKILL fallback
  // WIFEXITED would be false.
  int status = daemon->stop();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TavSimTest, FifoCommandsPowerSlotsAndSetTheTraceLevel) {
  PtySlots ptys(root.path(), {2, 3});
  start_store({{"TAV_SVR", server_text(server.port())}, {"TAV_ID", "3"}});
  start();
  ASSERT_TRUE(fifo_send(root.path(), "SOFF3\n"));
  // The two log lines carry different numbers: POWER_OFF shows the bare channel index, 3, while
  // POWER_ON shows the id with TAV_ID in it, 3003.
  ASSERT_TRUE(daemon->wait_log("id:3 POWER_OFF")) << daemon->log();
  EXPECT_TRUE(eventually([&] { return store->get("S3_P") == std::optional<std::string>("0"); }));
  ASSERT_TRUE(fifo_send(root.path(), "SON3"));  // no newline: still a command
  ASSERT_TRUE(daemon->wait_log("id:3003 POWER_ON")) << daemon->log();
  EXPECT_TRUE(eventually([&] { return store->get("S3_P") == std::optional<std::string>("1"); }));
  std::vector<int> types;
  // The result is not checked here, because the comparison below fails on a timeout too and then
  // prints the types that did arrive. A message type repeated in a row is kept once, so OFF, OFF,
  // ON becomes OFF, ON and only the order matters.
  eventually([&] {
    for (auto &m : server.take(100))
      if (m.id == 3003u && (types.empty() || types.back() != m.type)) types.push_back(m.type);
    return types.size() >= 2;
  });
  EXPECT_EQ(types, (std::vector<int>{MSG_SIM_OFF, MSG_SIM_ON}));

  // Card bytes are dumped on standard output only while the trace is on.
  // The dump of a read comes before the card's detection is logged.
  std::string out = root.at("tav_sim.out");
  // A byte written to the master side reaches the daemon as input from the card in slot 2.
  ASSERT_EQ(write(ptys.master(2), "\x3b", 1), 1);
  ASSERT_TRUE(daemon->wait_log("SIM3002 Inserted")) << daemon->log();
  EXPECT_EQ(read_file(out), "");
  // The command after DEBUG shows in the log once the level is set.
  ASSERT_TRUE(fifo_send(root.path(), "DEBUG 1\nSON2\n"));
  ASSERT_TRUE(daemon->wait_log("id:3002 POWER_ON")) << daemon->log();
  ASSERT_EQ(write(ptys.master(2), "\x3b", 1), 1);
  EXPECT_TRUE(eventually([&] { return !read_file(out).empty(); }));
}

// Without TAV_ID the ids equal the channel indexes, so both the POWER_ON and the POWER_OFF lines
// read "id:2" here. The key pins are stored as hexadecimal text, the LED and PWD pins as decimal.
TEST_F(TavSimTest, KeypadSelectsAndSwitchesSlots) {
  PtySlots ptys(root.path(), {1, 2, 3, 4});
  SyscfgSeed seed = {{"TAV_SVR", server_text(server.port())},
                     {"KEY_U", "0x201"},
                     {"KEY_D", "0x202"},
                     {"KEY_L", "0x203"},
                     {"KEY_R", "0x204"},
                     {"KEY_1", "0x205"},
                     {"KEY_2", "0x206"},
                     {"KEY_3", "0x207"},
                     {"KEY_4", "0x208"},
                     {"KEY_ENTER", "0x209"}};
  for (int k = 1; k <= 4; k++) {
    // Gives "17" to "20" for LED1 to LED4, and "33" to "36" for PWD1 to PWD4 on the next line.
    seed.push_back({"LED" + std::to_string(k), std::to_string(0x10 + k)});
    seed.push_back({"PWD" + std::to_string(k), std::to_string(0x20 + k)});
  }
  start_store(seed);
  start();
  ASSERT_TRUE(running());
  // Level 0 is a pressed key. The key is held until its effect is logged, then released long
  // enough for the release to be noticed; otherwise the next press could pass for the same one.
  // The text in until must not be in the log yet, since wait_log searches the log from its
  // beginning and an old line would end the wait at once.
  auto press = [&](uint32_t pin, const std::string &until) {
    gpio.set_level(pin, 0);
    bool acted = daemon->wait_log(until);
    gpio.set_level(pin, 1);
    // Past three released scans (nine reads each), with one to spare.
    int reads = gpio.reads();
    bool released = eventually([&] { return gpio.reads() - reads >= 4 * 9; });
    return acted && released;
  };

  ASSERT_TRUE(press(0x201, "key up, row=0 col=0")) << daemon->log();
  for (int k = 1; k <= 4; k++) {
    // The daemon's writes use the stored pin with 0x10000000 added: LED1, stored as 0x11, is
    // written as 0x10000011. The last value written is the present level.
    auto w = gpio.writes_of(0x10000010 + k);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), 1) << "LED of slot " << k;
  }
  // The same key toggles its slot: the first press switches slot 2 off, the second switches it on
  // again.
  ASSERT_TRUE(press(0x206, "id:2 POWER_OFF")) << daemon->log();
  EXPECT_EQ(gpio.writes_of(0x10000022).back(), 1);  // slot 2 unpowered
  EXPECT_TRUE(eventually([&] { return store->get("S2_P") == std::optional<std::string>("0"); }));
  ASSERT_TRUE(press(0x206, "id:2 POWER_ON")) << daemon->log();

  // All four agree again (none held off): ENTER switches them all off.
  ASSERT_TRUE(press(0x209, "id:4 POWER_OFF")) << daemon->log();
  std::vector<std::string> offs = lines_with(daemon->log(), "POWER_OFF");
  // The first line comes from the single press for slot 2; offs[1] to offs[4] are those of ENTER,
  // in slot order.
  ASSERT_EQ(offs.size(), 5u);
  for (int k = 1; k <= 4; k++)
    EXPECT_NE(offs[k].find("id:" + std::to_string(k) + " POWER_OFF"), std::string::npos) << offs[k];
}

TEST_F(TavSimTest, StopSignalsCloseTheTcpLinks) {
  // Both rounds share one root and controller, while the TCP server and the pseudo-terminals are
  // new in each.
  for (int signo : {SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signo));
    TcpServer tcp;
    PtySlots ptys(root.path(), {1, 2, 5});
    start_store({{"TAV_SVR", server_text(tcp.port())}, {"TAV_MODE", "cli"}, {"TAV_NET_TYPE", "1"}});
    start();
    ASSERT_EQ(tcp.accept_until(3, 5000), 3) << daemon->log();
    std::vector<int> ports;
    for (auto &c : tcp.conns()) ports.push_back(c.peer_port);
    std::sort(ports.begin(), ports.end());
    // The local port is 30200 plus the channel index. Connections are held in the order they were
    // accepted, which need not be the channel order, hence the sort.
    EXPECT_EQ(ports, (std::vector<int>{30201, 30202, 30205}));
    // The signal is sent only once the loop is known to turn, since the loop is what acts on a
    // recorded signal.
    ASSERT_TRUE(running());

    ASSERT_TRUE(daemon->signal(signo));
    int status = daemon->wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(tcp.wait_all_closed(2000), 3);
    std::string log = daemon->log();
    auto kill_lines = lines_with(log, "SIGKILL handler");
    ASSERT_EQ(kill_lines.size(), 1u) << log;
    EXPECT_NE(kill_lines[0].find("handle_kill()"), std::string::npos);
    // Nothing is handled between the two lines.
    size_t k = log.find("SIGKILL handler");
    size_t next = log.find('\n', k) + 1;
    EXPECT_NE(log.substr(next, log.find('\n', next) - next).find("exiting ..."), std::string::npos)
        << log.substr(next);
    EXPECT_EQ(lines_with(log, "exiting ...").size(), 1u);
    // The daemon is ended here, before the pseudo-terminals and the TCP server of this round go
    // out of scope.
    daemon.reset();
    store.reset();
  }
}

// With an empty store and no devices the keypad is still scanned, which is how running() can tell
// that the loop turns. SIGTERM ends the daemon through its handler, while SIGHUP and SIGINT must
// kill it with neither line logged.
TEST_F(TavSimTest, WithoutDevicesItRunsAndSignalsEndIt) {
  struct Case {
    int signo;
    bool exits;  // with status 0 and both lines; else killed by the signal
  } cases[] = {{SIGTERM, true}, {SIGHUP, false}, {SIGINT, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(strsignal(c.signo));
    start_store({});
    start();
    ASSERT_TRUE(running());
    EXPECT_TRUE(created(daemon->log()).empty());
    ASSERT_TRUE(daemon->signal(c.signo));
    int status = daemon->wait_exit();
    std::string log = daemon->log();
    if (c.exits) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(lines_with(log, "SIGKILL handler").size(), 1u);
      EXPECT_EQ(lines_with(log, "exiting ...").size(), 1u);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.signo);
      EXPECT_TRUE(lines_with(log, "SIGKILL handler").empty());
      EXPECT_TRUE(lines_with(log, "exiting ...").empty());
    }
    daemon.reset();
    store.reset();
  }
}

TEST_F(TavSimTest, CommandLineErrorsExit255) {
  for (const MissingValue &c : MISSING_VALUES) {
    SCOPED_TRACE(c.message);
    start(std::vector<std::string>(c.words.begin(), c.words.end()));
    int status = daemon->wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(daemon->log(), c.message);
    daemon.reset();
  }
}

TEST_F(TavSimTest, PositionalWordIsOnlyWarnedAbout) {
  start({"foo"});
  ASSERT_TRUE(running());
  // rfind with position 0 tests for a prefix: the warning must be the first line logged, and the
  // daemon runs on after it.
  EXPECT_EQ(daemon->log().rfind("Warning: no argument needed!\n", 0), 0u) << daemon->log();
  int status = daemon->stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Each source has a port of its own, so the logged port tells which one won. From case to case the
// strongest remaining source is taken away. The environment offers 5555 every time, yet a
// reachable store without TAV_SVR leads to 56011 and not to 5555.
TEST_F(TavSimTest, ServerPrecedence) {
  PtySlots ptys(root.path(), {1});
  struct Case {
    const char *name;
    bool cmdline, rc, conf, store, store_svr;
    int port;  // the server port channel 1 uses
  } cases[] = {
      {"command line first", true, true, true, true, true, 1111},
      {"then the rc file", false, true, true, true, true, 2222},
      {"then the conf file", false, false, true, true, true, 3333},
      {"then the store", false, false, false, true, true, 4444},
      // The environment stands in only for a store that cannot be reached.
      {"store without TAV_SVR", false, false, false, true, false, 56011},
      {"no store: environment", false, false, false, false, false, 5555},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Files left by the previous case would outrank the sources under test; a failing unlink only
    // means there was none.
    unlink(root.at("home/.tav_simrc").c_str());
    unlink(root.at("etc/tav_sim.conf").c_str());
    if (c.rc) root.write_file("home/.tav_simrc", "server=127.0.0.1:2222\n");
    if (c.conf) root.write_file("etc/tav_sim.conf", "# board\nserver=127.0.0.1:3333\n");
    if (c.store) {
      SyscfgSeed seed;
      if (c.store_svr) seed.push_back({"TAV_SVR", "127.0.0.1:4444"});
      start_store(seed);
    }
    std::vector<std::string> args;
    if (c.cmdline) args = {"-s", "127.0.0.1:1111"};
    start(args, {{"TAV_SVR", "127.0.0.1:5555"}});
    // Only slot 1 has a device, so the first matching line belongs to channel 1.
    ASSERT_TRUE(daemon->wait_log("server ip: ")) << daemon->log();
    auto lines = lines_with(daemon->log(), "server ip: ");
    EXPECT_NE(lines[0].find("server ip: 127.0.0.1:" + std::to_string(c.port)), std::string::npos)
        << lines[0];
    daemon->stop();
    daemon.reset();
    store.reset();
  }
}

// CPU time (user + system) the process has used so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // Searched from the right, as the command name may contain ')' itself.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  // Conversions with a star are skipped and not counted by sscanf, so success is a result of 2,
  // for the two times.
  long utime = 0, stime = 0;
  // After the command: state, then 10 fields, then utime and stime.
  if (sscanf(stat.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime,
             &stime) != 2)
    return -1;
  return utime + stime;
}

// No store is started, and although slot 1 has a device, the log must stay empty. Help also wins
// when it comes after a valid -s.
TEST_F(TavSimTest, HelpAndVersionAnswerWithoutStarting) {
  PtySlots ptys(root.path(), {1});
  struct Case {
    std::vector<std::string> args;
    const char *starts;
  } cases[] = {
      {{"--help"}, "Usage: tav_sim [-s HOST[:PORT]]\n"},
      {{"-h"}, "Usage: tav_sim [-s HOST[:PORT]]\n"},
      {{"-s", "127.0.0.1", "--help"}, "Usage: tav_sim [-s HOST[:PORT]]\n"},
      {{"--version"}, "tav_sim " TAV_VERSION "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    start(c.args);
    int status = daemon->wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(daemon->log(), "");  // nothing started, nothing logged
    // The output file is truncated at every start, so it holds the text of this case alone.
    std::string out = read_file(root.at("tav_sim.out"));
    EXPECT_EQ(out.rfind(c.starts, 0), 0u) << out;
    daemon.reset();
  }
  std::string usage;
  start({"--help"});
  daemon->wait_exit();
  usage = read_file(root.at("tav_sim.out"));
  for (const char *part : {"-s, --server", "$HOME/.tav_simrc, then /etc/tav_sim.conf",
                           "TAV_SIM_ROOT", "TAV_SVR", "TAV_NET_TYPE", "REBOOT_TIME", "KEY_ENTER",
                           "S<n>_OL", "/etc/ipin", "SIGQUIT", "SIGTERM", "SIGHUP"})
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  // The lock file is watched for 100 ms and must not appear, as no run so far in this test was to
  // become a daemon.
  EXPECT_FALSE(
      eventually([&] { return access(root.at("var/run/tav_sim.lock").c_str(), F_OK) == 0; }, 100));
  daemon.reset();

  // Neither is a name a configuration file may set.
  root.write_file("etc/tav_sim.conf", "help\nversion\n");
  // Both lines are reported by number, counted from 1, and the daemon starts all the same.
  start();
  ASSERT_TRUE(running());
  EXPECT_EQ(daemon->log().rfind("invalid line 1\ninvalid line 2\n", 0), 0u) << daemon->log();
  daemon->stop();
}

// Standard error a pipe whose reader has gone: every line raises SIGPIPE,
// and the hook's own line must not raise it again and again.
TEST_F(TavSimTest, BrokenStandardErrorNeitherSpinsNorStopsTheStop) {
  PtySlots ptys(root.path(), {1});
  start_store({{"TAV_SVR", server_text(server.port())}});
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Closed before the daemon exists, so its very first line already meets a pipe without a reader.
  close(p[0]);
  daemon = std::make_unique<TavSimProcess>(TAV_SIM, root.path(), std::vector<std::string>{},
                                           TavSimProcess::Env{}, "tav_sim", p[1]);
  // The child has its own copy by now, and the test has no more use for the write end.
  close(p[1]);
  ASSERT_TRUE(daemon->started());
  // The log cannot be read here, so the keypad scans stand in for it. start() was not used, but
  // reads_at_start is still 0, which suits a fresh controller.
  ASSERT_TRUE(running());
  long before = cpu_ticks(daemon->pid());
  usleep(1000 * 1000);
  long ticks = cpu_ticks(daemon->pid()) - before;
  // At 100 ticks per second the limit is 25 ticks, while a process spinning on one CPU would use
  // about 100.
  EXPECT_LT(ticks, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in 1 s";
  ASSERT_TRUE(daemon->signal(SIGTERM));
  int status = daemon->wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// One daemon per board: a second one names the first and leaves without
// touching anything; once the first has gone the board is free again.
TEST_F(TavSimTest, SecondDaemonOnTheBoardIsRefused) {
  PtySlots ptys(root.path(), {1});
  start_store({{"TAV_SVR", server_text(server.port())}});
  start();
  ASSERT_TRUE(daemon->wait_log("Creating cli1")) << daemon->log();
  ASSERT_TRUE(running());
  // The name "second" gives this process its own output files; under the default name its start
  // would truncate the log of the first.
  TavSimProcess second(TAV_SIM, root.path(), {}, {}, "second");
  int status = second.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string log = second.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("pid " + std::to_string(daemon->pid())), std::string::npos) << log;
  // The lock file must still hold the pid of the first daemon after the second has been refused.
  EXPECT_EQ(read_file(root.at("var/run/tav_sim.lock")), std::to_string(daemon->pid()) + "\n");

  // The first one's device is non-blocking, so a read with nothing there
  // never holds up its loop.
  std::string fd_dir = "/proc/" + std::to_string(daemon->pid()) + "/fd/";
  char slave[256] = {};
  // readlink adds no terminating zero, so the buffer is zeroed and its last byte is held back.
  ASSERT_GT(readlink(root.at("dev/tav1").c_str(), slave, sizeof slave - 1), 0);
  bool found = false;
  // Starts at 3, behind the standard streams. The /proc link of a descriptor names the resolved
  // path, so it is compared with the target of dev/tav1 and not with that name.
  for (int fd = 3; fd < 64 && !found; ++fd) {
    char target[256] = {};
    if (readlink((fd_dir + std::to_string(fd)).c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string(target) != slave) continue;
    found = true;
    std::string info =
        read_file("/proc/" + std::to_string(daemon->pid()) + "/fdinfo/" + std::to_string(fd));
    size_t at = info.find("flags:");
    ASSERT_NE(at, std::string::npos);
    // The flags in fdinfo are printed in octal, hence base 8; the 6 skips "flags:" and strtol
    // skips the blank after it.
    EXPECT_NE(strtol(info.c_str() + at + 6, nullptr, 8) & O_NONBLOCK, 0) << info;
  }
  EXPECT_TRUE(found);

  int first = daemon->stop();
  ASSERT_TRUE(WIFEXITED(first));
  EXPECT_EQ(WEXITSTATUS(first), 0);
  // This start truncates the log, so the line awaited next can come only from the new daemon.
  start();
  ASSERT_TRUE(daemon->wait_log("Creating cli1")) << daemon->log();
}

// The store is matched by address: a root ending in a slash, a relative
// root and a root reached through a symbolic link all reach it, so the
// settings are read from it and the status keys written into it.
TEST_F(TavSimTest, StoreIsReachedThroughEverySpellingOfTheRoot) {
  PtySlots ptys(root.path(), {1});
  char real[PATH_MAX];
  ASSERT_NE(realpath(root.path().c_str(), real), nullptr);
  std::string link = std::string(real) + "-link";
  ASSERT_EQ(symlink(real, link.c_str()), 0);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // One "../" for each slash climbs from the working directory to the top: /a/b gives "../../", to
  // which the real path is added without its leading slash. From "/" itself the extra "../" stays
  // at "/".
  std::string relative;
  for (const char *at = cwd; *at; ++at)
    if (*at == '/') relative += "../";
  relative += std::string(real).substr(1);
  struct Case {
    const char *name;
    std::string root;
  } cases[] = {
      {"trailing slash", std::string(real) + "/"}, {"relative", relative}, {"symlink", link}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start_store({{"TAV_SVR", server_text(server.port())}, {"TAV_ID", "7"}});
    // Built directly, because start() would pass root.path() and not the spelling under test. The
    // log still ends up in the same directory.
    daemon = std::make_unique<TavSimProcess>(TAV_SIM, c.root, std::vector<std::string>{});
    ASSERT_TRUE(daemon->started());
    ASSERT_TRUE(daemon->wait_log("server ip: 127.0.0.1:" + std::to_string(server.port())))
        << daemon->log();
    EXPECT_TRUE(daemon->log().find("cli1 channel id 7001") != std::string::npos) << daemon->log();
    EXPECT_TRUE(eventually([&] { return store->get("S1_P") == std::optional<std::string>("1"); }));
    daemon->stop();
    daemon.reset();
  }
  // The link lies beside the temporary root and not inside it, so it is removed here.
  unlink(link.c_str());
}

}  // namespace
