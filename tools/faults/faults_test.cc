// Faults injected end to end: the daemon on the simulated board, with the
// reference server (in this process, or a raw peer where a scenario needs
// control of the bytes on the wire), and one fault at a time. Each scenario
// says what must hold: nothing lost that the design promises, no spinning
// loop, no flood of log lines, recovery within its time. Every scenario
// runs in a network namespace of its own (the daemon's fixed ports, the
// server's well-known ones); every process is stopped by its pid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "link/protocol.h"
#include "tools/server/job_testutil.h"
#include "tools/server/jobs.h"
#include "runtime/pty_testutil.h"
#include "tools/proc_util.h"
#include "runtime/skip_testutil.h"

namespace tav {
namespace {

const std::string BIN = TAV_BIN_DIR;

// CPU time (user + system) the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  long utime = 0, stime = 0;
  if (at == std::string::npos ||
      sscanf(stat.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime,
             &stime) != 2)
    return -1;
  return utime + stime;
}

// Resident memory in kB.
long rss_kb(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

size_t line_count(const std::string &text) {
  return size_t(std::count(text.begin(), text.end(), '\n'));
}

const long CLOCK_TICKS_HZ = sysconf(_SC_CLK_TCK);

// A loopback TCP socket on the server's well-known port, for scenarios that
// need the bytes on the wire in hand.
int listen_tcp(uint16_t port, int backlog, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int accept_within(int listener, int ms) {
  pollfd p = {listener, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Ends a connection with a reset instead of an orderly close.
void reset_conn(int fd) {
  linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// One downlink message, as a server builds it.
Bytes frame(uint16_t type, uint32_t id, uint32_t seq, const Bytes &body = {}) {
  Bytes m(FRAME_HEADER_SIZE);
  frame_sign(m.data(), id, type, seq, TAV_DEFAULT_KEY);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

bool send_all(int fd, const Bytes &b) {
  return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
}

// Whatever arrives on fd within ms, appended to got; false when the peer
// closed.
bool read_for(int fd, Bytes *got, int ms) {
  int64_t end = mono_ms() + ms;
  for (int64_t left = ms; left > 0; left = end - mono_ms()) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) continue;
    uint8_t buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) got->insert(got->end(), buf, buf + n);
  }
  return true;
}

bool magic_at(const Bytes &b, size_t p) {
  return p + 4 <= b.size() && b[p] == frame_magic_byte(0) && b[p + 1] == frame_magic_byte(1) &&
         b[p + 2] == frame_magic_byte(2) && b[p + 3] == frame_magic_byte(3);
}

// The uplink stream cut into messages (card data runs to the next magic);
// false at the first place where no whole message begins.
struct Message {
  uint8_t type;
  Bytes body;
};
bool cut_stream(const Bytes &b, std::vector<Message> *out, size_t *bad_at = nullptr) {
  size_t p = 0;
  while (p < b.size()) {
    if (!magic_at(b, p) || p + FRAME_HEADER_SIZE > b.size()) {
      if (bad_at) *bad_at = p;
      return false;
    }
    uint8_t type = b[p + 8];
    size_t size = msg_fixed_size(type);
    size_t end = p + size;
    if (size == 0) {
      end = p + FRAME_HEADER_SIZE;
      while (end < b.size() && !magic_at(b, end)) ++end;
    }
    if (end > b.size()) {
      if (bad_at) *bad_at = p;
      return false;
    }
    out->push_back({type, Bytes(b.begin() + long(p + FRAME_HEADER_SIZE), b.begin() + long(end))});
    p = end;
  }
  return true;
}

// Card data bodies that begin with byte first.
size_t card_data_starting(const Bytes &stream, uint8_t first) {
  std::vector<Message> msgs;
  cut_stream(stream, &msgs);
  size_t n = 0;
  for (const Message &m : msgs)
    if (m.type == MSG_SIM_DATA && !m.body.empty() && m.body[0] == first) ++n;
  return n;
}

const Bytes SELECT_MF = {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.make("tav_faults"));
    dir_ = tmp_.dir();
    root_ = dir_ + "/root";
  }
  void TearDown() override {
    server_.reset();
    daemon_.stop();
    store_.stop();
    board_.stop();
    EXPECT_TRUE(tmp_.finish(HasFailure()));
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  void start_board(int slots, bool tcp) {
    std::string cards = path("cards.csv");
    if (cards_.empty()) {
      std::string cmd =
          BIN + "/tav_board --print-cards --slots " + std::to_string(slots) + " > " + cards;
      ASSERT_EQ(system(cmd.c_str()), 0);
      cards_ = cards;
    }
    std::vector<std::string> args = {BIN + "/tav_board",    "--root",  root_,  "--slots",
                                     std::to_string(slots), "--cards", cards_, "--store",
                                     path("store")};
    if (tcp) args.insert(args.end(), {"--set", "TAV_MODE=cli", "--set", "TAV_NET_TYPE=1"});
    board_.spawn(args, {}, path("board.out"), path("board.err"));
    ASSERT_TRUE(board_.wait_output("tav_board ready:", 10000)) << board_.err();
    std::string out = board_.out();
    store_pid_ = atoi(out.c_str() + out.find("syscfgd_pid=") + 12);
  }
  void start_daemon() {
    daemon_.spawn({BIN + "/tav_sim"}, {"TAV_SIM_ROOT=" + root_}, path("daemon.out"),
                  path("daemon.err"));
  }
  std::string log() const { return daemon_.err(); }
  void start_server(bool tcp) {
    ServerConfig c;
    c.udp = !tcp;
    c.tcp = tcp;
    server_ = std::make_unique<Server>(loop_, c);
    std::string err;
    ASSERT_TRUE(server_->start(&err)) << err;
  }
  // Waits, running the in-process server's loop when there is one.
  bool wait_for(const std::function<bool()> &cond, int64_t ms) {
    if (server_) return loop_.run_until(cond, ms);
    int64_t end = mono_ms() + ms;
    while (!cond()) {
      if (mono_ms() > end) return false;
      usleep(5000);
    }
    return true;
  }
  JobReport job(const std::string &name, int slots, std::set<uint32_t> only = {},
                bool reset = false) {
    return run_test_job(loop_, *server_, {name, slots, std::move(only), reset, cards_, 2000});
  }
  // Every card read and matched against the card file.
  void expect_inventory(int slots, std::set<uint32_t> only = {}, bool reset = false) {
    if (!only.empty()) slots = int(only.size());
    JobReport r = job("inventory", slots, std::move(only), reset);
    EXPECT_EQ(r.exit_status, 0) << r.error;
    for (const auto &c : r.cards) EXPECT_TRUE(c.matched()) << c.id << " " << c.error;
  }

  // What the daemon did over ms of real time: CPU ticks and new log lines.
  struct Activity {
    long ticks;
    size_t lines;
  };
  Activity watch(int ms) {
    size_t lines = line_count(log());
    long ticks = cpu_ticks(daemon_.pid());
    wait_for([] { return false; }, ms);
    Activity a = {cpu_ticks(daemon_.pid()) - ticks, line_count(log()) - lines};
    fprintf(stderr, "over %d ms: %ld CPU ticks (of %ld a second), %zu log lines\n", ms, a.ticks,
            CLOCK_TICKS_HZ, a.lines);
    return a;
  }
  // Idle: under a quarter of a core, a handful of lines at most.
  void expect_quiet(int ms, size_t max_lines = 10) {
    Activity a = watch(ms);
    EXPECT_LT(a.ticks, CLOCK_TICKS_HZ * ms / 1000 / 4) << "CPU ticks in " << ms << " ms";
    EXPECT_LE(a.lines, max_lines) << log().substr(log().size() > 3000 ? log().size() - 3000 : 0);
  }

  // A control-FIFO command and the time until the daemon's log shows it
  // was carried out; -1 when it was not within the limit.
  int64_t fifo_ms(const std::string &line, const std::string &done, int64_t limit_ms = 5000) {
    size_t before = count_of(log(), done);
    int fd = open((root_ + "/etc/ipin").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string text = line + "\n";
    int64_t start = mono_ms();
    bool sent = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    if (!sent) return -1;
    while (count_of(log(), done) == before) {
      if (mono_ms() - start > limit_ms) return -1;
      usleep(1000);
    }
    return mono_ms() - start;
  }
  // The store's value of key ("" when it has none or does not answer).
  std::string store_get(const std::string &key) {
    std::string out = path("get.out");
    std::string cmd = BIN + "/syscfg get " + key + " > " + out + " 2>/dev/null";
    std::string env = "TAV_SIM_ROOT=" + root_ + " ";
    if (system((env + cmd).c_str()) != 0) return "";
    std::string v = read_file(out);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
  }
  void start_store() {
    store_.spawn(
        {BIN + "/syscfgd", "--socket", root_ + "/tmp/.syscfg-server", "--store", path("store")},
        {"TAV_SIM_ROOT=" + root_}, path("store2.out"), path("store2.err"));
    ASSERT_TRUE(wait_for([&] { return !store_get("TAV_MODE").empty(); }, 5000)) << store_.err();
  }

  // Bytes the board's card in a slot has been sent.
  uint64_t slot_to_card(int slot) {
    std::string out = path("status.json");
    std::string cmd = BIN + "/tav_board --root " + root_ + " status --json > " + out;
    if (system(cmd.c_str()) != 0) return 0;
    nlohmann::json st = nlohmann::json::parse(read_file(out), nullptr, false);
    if (!st.is_object() || !st.contains("slot")) return 0;
    for (const auto &s : st["slot"])
      if (s.value("slot", 0) == slot) return s.value("to_card", uint64_t(0));
    return 0;
  }

  TestDir tmp_;
  std::string dir_, root_, cards_;
  Proc board_, daemon_, store_;
  int store_pid_ = 0;
  Loop loop_;
  std::unique_ptr<Server> server_;
};

// The server goes away and comes back. While it is away the daemon idles;
// UDP channels are heard again with their next keepalive (30 s), TCP
// channels reconnect 10 s after they lost their link; then every card reads
// as before.
class ServerRestart : public Faults, public ::testing::WithParamInterface<bool> {};

TEST_P(ServerRestart, ChannelsComeBackAndEveryCardReads) {
  bool tcp = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_board(4, tcp));
  ASSERT_NO_FATAL_FAILURE(start_server(tcp));
  start_daemon();
  expect_inventory(4);
  server_.reset();
  int64_t down = mono_ms();
  expect_quiet(3000, tcp ? 8 : 2);  // TCP: the link-loss and reconnect lines of four slots
  ASSERT_NO_FATAL_FAILURE(start_server(tcp));
  EXPECT_TRUE(wait_for([&] { return server_->channels().size() == 4; }, tcp ? 15000 : 35000));
  fprintf(stderr, "channels back %lld ms after the server went\n",
          static_cast<long long>(mono_ms() - down));
  expect_inventory(4);
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerRestart, ::testing::Values(false, true),
                         [](const auto &p) { return std::string(p.param ? "tcp" : "udp"); });

// A raw server end for one TCP channel: the daemon's connection, its
// uplink, and the card's answer-to-reset seen on it.
class RawTcp : public Faults {
 protected:
  void connect_slot1() {
    ASSERT_NO_FATAL_FAILURE(start_board(1, true));
    listener_ = listen_tcp(56012, 4);
    ASSERT_GE(listener_, 0);
    start_daemon();
    conn_ = accept_within(listener_, 5000);
    ASSERT_GE(conn_, 0) << log();
    ASSERT_TRUE(wait_uplink([&] { return card_data_starting(up_, 0x3B) > 0; }, 5000))
        << "no answer-to-reset";
  }
  void TearDown() override {
    if (conn_ >= 0) close(conn_);
    if (listener_ >= 0) close(listener_);
    Faults::TearDown();
  }
  bool wait_uplink(const std::function<bool()> &cond, int ms) {
    int64_t end = mono_ms() + ms;
    while (!cond()) {
      if (mono_ms() > end) return false;
      if (!read_for(conn_, &up_, 20)) return cond();
    }
    return true;
  }
  // SELECT MF on the connection: the card's 9F xx comes back.
  void expect_select_answered() {
    up_.clear();
    ASSERT_TRUE(send_all(conn_, frame(MSG_SIM_DATA, 1, seq_++, SELECT_MF)));
    EXPECT_TRUE(wait_uplink([&] { return card_data_starting(up_, 0x9F) > 0; }, 3000)) << log();
  }
  uint64_t to_card() {
    std::string out = path("status.json");
    std::string cmd = BIN + "/tav_board --root " + root_ + " status --json > " + out;
    if (system(cmd.c_str()) != 0) return 0;
    std::string st = read_file(out);
    size_t at = st.find("\"to_card\":");
    return at == std::string::npos ? 0 : strtoull(st.c_str() + at + 10, nullptr, 10);
  }
  int listener_ = -1, conn_ = -1;
  uint32_t seq_ = 100;
  Bytes up_;
};

// The link is reset in the middle of a header: the bytes of it that came
// never reach the card; the daemon connects again 10 s later and the first
// message on the new link is a message, the card answering it at once.
TEST_F(RawTcp, ResetInTheMiddleOfAHeader) {
  ASSERT_NO_FATAL_FAILURE(connect_slot1());
  uint64_t before = to_card();
  Bytes m = frame(MSG_SIM_DATA, 1, seq_++, SELECT_MF);
  ASSERT_TRUE(send_all(conn_, Bytes(m.begin(), m.begin() + 20)));
  usleep(100000);
  reset_conn(conn_);
  conn_ = -1;
  expect_quiet(2000, 4);
  conn_ = accept_within(listener_, 12000);
  ASSERT_GE(conn_, 0) << log();
  EXPECT_EQ(to_card(), before) << "part of a header reached the card";
  ASSERT_NO_FATAL_FAILURE(expect_select_answered());
}

// The link is reset in the middle of card data: what came of it has gone
// to the card (card data is relayed as it arrives); the daemon connects
// again 10 s later, nothing of the old link is joined to the new one, and
// after the server's reset the card answers as usual.
TEST_F(RawTcp, ResetInTheMiddleOfAMessage) {
  ASSERT_NO_FATAL_FAILURE(connect_slot1());
  Bytes m = frame(MSG_SIM_DATA, 1, seq_++, SELECT_MF);
  ASSERT_TRUE(send_all(conn_, Bytes(m.begin(), m.begin() + 35)));
  usleep(300000);
  reset_conn(conn_);
  conn_ = -1;
  expect_quiet(2000, 4);
  conn_ = accept_within(listener_, 12000);
  ASSERT_GE(conn_, 0) << log();
  up_.clear();
  ASSERT_TRUE(send_all(conn_, frame(MSG_SIM_RESET, 1, seq_++)));
  ASSERT_TRUE(wait_uplink([&] { return card_data_starting(up_, 0x3B) > 0; }, 5000))
      << "no answer-to-reset";
  ASSERT_NO_FATAL_FAILURE(expect_select_answered());
}

// A server that stops reading: the daemon's socket buffer fills with the
// echoes of the server's network checks. The loop goes on serving the
// FIFO, does not spin once the burst is over and does not log every send it
// cannot make; what does reach the server is a stream of whole messages,
// and the link is usable once the server reads again.
TEST_F(RawTcp, ServerThatStopsReading) {
  ASSERT_NO_FATAL_FAILURE(start_board(1, true));
  listener_ = listen_tcp(56012, 4, 4096);
  ASSERT_GE(listener_, 0);
  start_daemon();
  conn_ = accept_within(listener_, 5000);
  ASSERT_GE(conn_, 0) << log();
  int small = 4096;
  setsockopt(conn_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // The slot's reset over: its answer-to-reset has come.
  ASSERT_TRUE(wait_uplink([&] { return card_data_starting(up_, 0x3B) > 0; }, 5000)) << log();
  up_.clear();
  size_t lines = line_count(log());
  size_t cuts = count_of(log(), "more tcp packets!");

  // Network checks until the daemon's echoes can go nowhere: 2 s of them.
  fcntl(conn_, F_SETFL, O_NONBLOCK);
  int64_t end = mono_ms() + 2000;
  int sent = 0;
  Bytes check = frame(MSG_NET_CHECK, 1, 0, Bytes(8, 0x5A));
  while (mono_ms() < end) {
    check[12] = uint8_t(sent);
    if (send(conn_, check.data(), check.size(), MSG_NOSIGNAL) == ssize_t(check.size())) {
      ++sent;
    } else {
      usleep(1000);
    }
  }
  fprintf(stderr, "%d network checks sent\n", sent);
  int64_t fifo = fifo_ms("SOFF1", "id:1 POWER_OFF");
  fprintf(stderr, "FIFO command carried out in %lld ms with the buffer full\n",
          static_cast<long long>(fifo));
  EXPECT_GE(fifo, 0);
  EXPECT_LT(fifo, 1000);
  expect_quiet(2000);
  // Besides the receiver's line for each message it cuts out of a read (a
  // trace of the server's own traffic), a few lines at most.
  std::string text = log();
  size_t grown = line_count(text) - lines - (count_of(text, "more tcp packets!") - cuts);
  EXPECT_LT(grown, 20u) << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);

  // The server reads again: whole messages only, and the link (or the one
  // that replaced it) answers.
  fcntl(conn_, F_SETFL, 0);
  bool open = read_for(conn_, &up_, 1000);
  std::vector<Message> msgs;
  size_t bad = 0;
  bool whole = cut_stream(up_, &msgs, &bad);
  fprintf(stderr, "link %s; %s\n", open ? "kept" : "closed by the daemon",
          whole ? "whole messages" : ("a message cut at byte " + std::to_string(bad)).c_str());
  if (!whole) {
    // Only the last message of a link that the daemon then gave up on may
    // be cut short: nothing whole follows it.
    EXPECT_FALSE(open) << "no whole message at byte " << bad << " of " << up_.size();
    bool later_magic = false;
    for (size_t p = bad + 1; p < up_.size(); ++p) later_magic = later_magic || magic_at(up_, p);
    EXPECT_FALSE(later_magic) << "a message cut at byte " << bad << " and the stream goes on";
  }
  size_t echoes = 0;
  for (const Message &m : msgs) echoes += m.type == MSG_NET_CHECK;
  fprintf(stderr, "%zu bytes read, %zu echoes\n", up_.size(), echoes);
  EXPECT_GT(echoes, 0u);
  if (!open) {
    close(conn_);
    conn_ = accept_within(listener_, 12000);
    ASSERT_GE(conn_, 0) << log();
  }
  fcntl(conn_, F_SETFL, 0);
  up_.clear();
  ASSERT_TRUE(send_all(conn_, frame(MSG_NET_CHECK, 1, 7, Bytes(8, 0x11))));
  EXPECT_TRUE(wait_uplink(
      [&] {
        std::vector<Message> m;
        cut_stream(up_, &m);
        return std::any_of(m.begin(), m.end(),
                           [](const Message &x) { return x.type == MSG_NET_CHECK; });
      },
      3000));
}

// The store is killed and started again. While it is away the daemon
// neither stalls nor spins (its status keys go to its environment); once it
// is back the next status change is in it.
TEST_F(Faults, StoreKilledAndRestarted) {
  ASSERT_NO_FATAL_FAILURE(start_board(4, false));
  ASSERT_NO_FATAL_FAILURE(start_server(false));
  start_daemon();
  expect_inventory(4);
  ASSERT_GT(store_pid_, 0);
  ASSERT_EQ(kill(store_pid_, SIGKILL), 0);
  usleep(200000);
  int64_t off = fifo_ms("SOFF3", "id:3 POWER_OFF");
  fprintf(stderr, "FIFO command without a store: %lld ms\n", static_cast<long long>(off));
  EXPECT_GE(off, 0);
  EXPECT_LT(off, 500);
  expect_quiet(2000);
  ASSERT_NO_FATAL_FAILURE(start_store());
  EXPECT_GE(fifo_ms("SOFF2", "id:2 POWER_OFF"), 0);
  EXPECT_TRUE(wait_for([&] { return store_get("S2_P") == "0"; }, 3000)) << log();
  EXPECT_GE(fifo_ms("SON3", "id:3 POWER_ON"), 0);
  EXPECT_TRUE(wait_for([&] { return store_get("S3_P") == "1"; }, 3000)) << log();
  expect_inventory(4, {1, 4});
}

// A store that takes requests and never answers (stopped): each store
// operation gives up after its second, the loop goes on (the cards still
// read) and does not spin; once the store answers again no late answer is
// taken for a later request.
TEST_F(Faults, SilentStore) {
  ASSERT_NO_FATAL_FAILURE(start_board(4, false));
  ASSERT_NO_FATAL_FAILURE(start_server(false));
  start_daemon();
  expect_inventory(4);
  ASSERT_EQ(kill(store_pid_, SIGSTOP), 0);
  int64_t off = fifo_ms("SOFF3", "id:3 POWER_OFF");
  fprintf(stderr, "FIFO command with a silent store: %lld ms\n", static_cast<long long>(off));
  EXPECT_GE(off, 0);
  EXPECT_LT(off, 3000);
  expect_inventory(4, {1});
  expect_quiet(2000);
  ASSERT_EQ(kill(store_pid_, SIGCONT), 0);
  EXPECT_GE(fifo_ms("SON3", "id:3 POWER_ON"), 0);
  EXPECT_TRUE(wait_for([&] { return store_get("S3_P") == "1"; }, 5000)) << log();
  EXPECT_GE(fifo_ms("SOFF4", "id:4 POWER_OFF"), 0);
  EXPECT_TRUE(wait_for([&] { return store_get("S4_P") == "0"; }, 3000)) << log();
}

// A pseudo-terminal of the test's own in place of one slot's device, so
// that the test can hang that one device up and plug a new one in.
struct OwnPty {
  int master = -1;
  bool open_at(const std::string &node) {
    int slave;
    master = pty_card(node, &slave);
    if (slave >= 0) close(slave);
    return master >= 0;
  }
  void hang_up() {
    if (master >= 0) close(master);
    master = -1;
  }
  ~OwnPty() { hang_up(); }
};

// One SIM device hangs up (unplugged) while the others go on: the daemon
// writes a line for it, does not spin, the other slots relay as before; a
// device plugged in at the same path is opened and read.
TEST_F(Faults, OneSimDeviceHungUpAndPluggedInAgain) {
  ASSERT_NO_FATAL_FAILURE(start_board(4, false));
  OwnPty pty;
  ASSERT_TRUE(pty.open_at(root_ + "/dev/tav4"));
  ASSERT_NO_FATAL_FAILURE(start_server(false));
  start_daemon();
  expect_inventory(3, {1, 2, 3});
  pty.hang_up();
  wait_for([] { return false; }, 300);
  expect_quiet(3000, 2);
  EXPECT_EQ(count_of(log(), "dispatch_sock_events"), 1u) << log();
  expect_inventory(3, {1, 2, 3}, true);

  OwnPty again;
  ASSERT_TRUE(again.open_at(root_ + "/dev/tav4"));
  EXPECT_TRUE(wait_for([&] { return count_of(log(), "uart_reopen") == 1; }, 3000)) << log();
  // A card's answer-to-reset on the new device reaches the server.
  const Bytes atr = {0x3B, 0x16, 0x94, 0x71, 0x01, 0x01, 0x05, 0x02, 0x00};
  ASSERT_EQ(write(again.master, atr.data(), atr.size()), ssize_t(atr.size()));
  EXPECT_TRUE(wait_for(
      [&] {
        Channel *ch = server_->find(4);
        return ch != nullptr && ch->atr == atr;
      },
      3000))
      << log();
}

// A go-between on the GPIO controller's path, so that the test can take
// the controller away (every connection closed, nobody listening) and give
// it back, while the board itself runs on.
class GpioRelay {
 public:
  // Moves the board's socket aside and serves its path.
  bool start(const std::string &path) {
    path_ = path;
    board_ = path + ".board";
    if (rename(path.c_str(), board_.c_str()) != 0) return false;
    return listen_again();
  }
  bool listen_again() {
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(path_);
    unlink(path_.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener_, 8) != 0)
      return false;
    stop_ = false;
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  // Every connection closed and the path gone.
  void take_away() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
    listener_ = -1;
    unlink(path_.c_str());
  }
  ~GpioRelay() {
    if (listener_ >= 0) take_away();
  }

 private:
  static sockaddr_un address(const std::string &p) {
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    return a;
  }
  void serve() {
    std::vector<std::pair<int, int>> pairs;  // (client, board)
    while (!stop_) {
      std::vector<pollfd> p = {{listener_, POLLIN, 0}};
      for (auto &[c, b] : pairs) {
        p.push_back({c, POLLIN, 0});
        p.push_back({b, POLLIN, 0});
      }
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        int b = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a = address(board_);
        if (c >= 0 && connect(b, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
          pairs.push_back({c, b});
        } else {
          if (c >= 0) close(c);
          close(b);
        }
      }
      for (size_t i = 0; i < pairs.size(); ++i) {
        for (int side = 0; side < 2; ++side) {
          if (!(p[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          int from = side ? pairs[i].second : pairs[i].first,
              to = side ? pairs[i].first : pairs[i].second;
          uint8_t buf[64];
          ssize_t n = recv(from, buf, sizeof buf, 0);
          if (n > 0) send(to, buf, size_t(n), MSG_NOSIGNAL);
        }
      }
    }
    for (auto &[c, b] : pairs) {
      close(c);
      close(b);
    }
  }
  std::string path_, board_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The GPIO controller goes away and comes back while the board runs on:
// the keypad's nine reads every 20 ms all fail, yet the log gets a line or
// two, not one per read, and the loop does not spin; the card relay, which
// needs no GPIO line, goes on; once the controller is back the daemon
// connects again and a reset (power and reset lines) brings every card
// back.
TEST_F(Faults, GpioControllerGoneAndBack) {
  ASSERT_NO_FATAL_FAILURE(start_board(4, false));
  GpioRelay relay;
  ASSERT_TRUE(relay.start(root_ + "/dev/gpio"));
  ASSERT_NO_FATAL_FAILURE(start_server(false));
  start_daemon();
  expect_inventory(4);
  relay.take_away();
  wait_for([] { return false; }, 300);
  expect_quiet(3000, 6);
  size_t failed = count_of(log(), "SYSERROR: read_gpio");
  EXPECT_GE(failed, 1u) << "the keypad's reads did not fail";
  EXPECT_LE(failed, 6u) << log();  // one per error met on the way down, not one per read
  JobReport r = job("netcheck", 4);
  EXPECT_EQ(r.exit_status, 0) << r.error;
  ASSERT_TRUE(relay.listen_again());
  wait_for([] { return false; }, 1500);  // the next attempt to connect, a second apart
  expect_inventory(4, {}, true);
}

// The board goes away under the daemon and comes back: every SIM device
// hangs up, the GPIO controller and the store are gone. Meanwhile the
// daemon idles and writes a line or so per descriptor; once the board is
// back it opens the new devices and drives the new controller, and after
// the server's reset every card reads as before.
TEST_F(Faults, BoardGoneAndBack) {
  ASSERT_NO_FATAL_FAILURE(start_board(4, false));
  ASSERT_NO_FATAL_FAILURE(start_server(false));
  start_daemon();
  expect_inventory(4);
  EXPECT_EQ(board_.stop(), 0);
  wait_for([] { return false; }, 500);
  expect_quiet(3000, 4);
  EXPECT_LT(line_count(log()), 300u);
  ASSERT_NO_FATAL_FAILURE(start_board(4, false));
  EXPECT_TRUE(wait_for([&] { return count_of(log(), "uart_reopen") == 4; }, 3000)) << log();
  expect_inventory(4, {}, true);
}

// 128 TCP channels whose connects are never answered (the server's accept
// queue is full, so its SYNs are dropped): the loop still carries out
// control-FIFO commands and reads its keys at once, and does not spin.
TEST_F(Faults, UnansweredConnectsOf128Channels) {
  int full = listen_tcp(56012, 0);
  ASSERT_GE(full, 0);
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(56012);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  ASSERT_NO_FATAL_FAILURE(start_board(128, true));
  start_daemon();
  ASSERT_TRUE(wait_for([&] { return count_of(log(), "before connect") >= 128; }, 10000)) << log();
  // The slots' start-up (resets, cards found) is over once the log rests.
  size_t seen = 0;
  wait_for(
      [&] {
        size_t now = line_count(log());
        bool resting = now == seen;
        seen = now;
        usleep(300000);
        return resting;
      },
      5000);
  int64_t worst = 0;
  for (int slot : {7, 64, 128}) {
    int64_t ms =
        fifo_ms("SOFF" + std::to_string(slot), "id:" + std::to_string(slot) + " POWER_OFF");
    EXPECT_GE(ms, 0) << slot;
    worst = std::max(worst, ms);
  }
  fprintf(stderr, "FIFO commands carried out within %lld ms while 128 connects wait\n",
          static_cast<long long>(worst));
  EXPECT_LT(worst, 200);
  std::string cmd = BIN + "/tav_board --root " + root_ + " press up --ms 150 > /dev/null";
  size_t keys = count_of(log(), "key up");
  int64_t start = mono_ms();
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_TRUE(wait_for([&] { return count_of(log(), "key up") > keys; }, 2000)) << log();
  fprintf(stderr, "key seen %lld ms after it was pressed\n",
          static_cast<long long>(mono_ms() - start));
  EXPECT_EQ(count_of(log(), "cannot connect"), 0u);  // none has given up yet
  expect_quiet(2000);
  close(filler);
  close(full);
}

// Datagrams that seem to come from the server (the daemon takes datagrams
// from its server's address only): a raw socket writes the IPv4 and UDP
// headers itself. Needs the network namespace's own root; -1 without.
class SpoofedUdp {
 public:
  SpoofedUdp() { fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); }
  ~SpoofedUdp() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(uint16_t from_port, uint16_t to_port, const uint8_t *data, size_t len) {
    uint8_t pkt[20 + 8 + 1500] = {};
    if (len > 1500) return false;
    size_t total = 28 + len;
    pkt[0] = 0x45;  // IPv4, 20-byte header; length and checksum the kernel fills in
    pkt[8] = 64;
    pkt[9] = IPPROTO_UDP;
    uint32_t lo = htonl(INADDR_LOOPBACK);
    memcpy(pkt + 12, &lo, 4);
    memcpy(pkt + 16, &lo, 4);
    pkt[20] = uint8_t(from_port >> 8);
    pkt[21] = uint8_t(from_port);
    pkt[22] = uint8_t(to_port >> 8);
    pkt[23] = uint8_t(to_port);
    pkt[24] = uint8_t((8 + len) >> 8);
    pkt[25] = uint8_t(8 + len);  // UDP checksum 0: none
    memcpy(pkt + 28, data, len);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = lo;
    return sendto(fd_, pkt, total, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           ssize_t(total);
  }

 private:
  int fd_ = -1;
};

// 10,000 malformed datagrams at one channel's port, from the server's own
// address: cut-off headers, unknown types, network checks too short, card
// data longer than any message, plain garbage. The other channels go on
// relaying their cards with short round trips, the daemon's memory stays
// flat, the log does not grow with the flood, and the flooded channel's
// card reads again after the server's reset.
TEST_F(Faults, FloodOfMalformedDatagramsAtOneChannel) {
  SpoofedUdp spoof;
  if (!spoof.ok())
    TAV_SKIP("no raw socket here (no network namespace of our own: root or user namespaces)");
  ASSERT_NO_FATAL_FAILURE(start_board(4, false));
  ASSERT_NO_FATAL_FAILURE(start_server(false));
  start_daemon();
  expect_inventory(4);
  long rss = rss_kb(daemon_.pid());
  size_t lines = line_count(log());
  std::atomic<int> flooded{0};
  auto flood_once = [&] {
    unsigned seed = 12345;
    uint8_t buf[1400];
    for (int i = 0; i < 10000; ++i) {
      size_t len;
      for (uint8_t &b : buf) b = uint8_t(rand_r(&seed));
      switch (i % 5) {
        case 0:  // a header cut off (of no type the daemon acts on: a
                 // short header of one it does act on is still acted on)
          len = 4 + rand_r(&seed) % (FRAME_HEADER_SIZE - 4);
          buf[8] = uint8_t(20 + rand_r(&seed) % 20);
          break;
        case 1:  // a type nobody knows
          len = FRAME_HEADER_SIZE + rand_r(&seed) % 64;
          buf[8] = uint8_t(20 + rand_r(&seed) % 20);
          buf[9] = 0;
          break;
        case 2:  // a network check without its eight bytes
          len = FRAME_HEADER_SIZE + rand_r(&seed) % 8;
          buf[8] = MSG_NET_CHECK;
          buf[9] = 0;
          break;
        case 3:  // card data longer than any message
          len = 600 + rand_r(&seed) % 800;
          buf[8] = MSG_SIM_DATA;
          buf[9] = 0;
          break;
        default:  // garbage
          len = 1 + rand_r(&seed) % 600;
          break;
      }
      if (i % 5 != 4)
        for (int k = 0; k < 4; ++k) buf[k] = frame_magic_byte(k);
      if (spoof.send(56011, 30001, buf, len)) ++flooded;
      if (i % 100 == 99) usleep(1000);
    }
  };
  uint64_t to_card = slot_to_card(1);
  std::thread flood(flood_once);
  JobReport r = job("inventory", 3, {2, 3, 4});
  flood.join();
  fprintf(stderr, "%d malformed datagrams sent\n", flooded.load());
  EXPECT_EQ(r.exit_status, 0) << r.error;
  int64_t worst = 0;
  for (const auto &c : r.cards) {
    EXPECT_TRUE(c.matched()) << c.id << " " << c.error;
    for (int64_t ms : c.cmd_ms) worst = std::max(worst, ms);
  }
  fprintf(stderr, "slowest command of the other channels during the flood: %lld ms\n",
          static_cast<long long>(worst));
  EXPECT_LT(worst, 2000);
  // Past the daemon's hold of each card-data message's record (2 s).
  wait_for([] { return false; }, 2500);
  EXPECT_GT(slot_to_card(1), to_card) << "the flood never got past the sender check";
  long first = rss_kb(daemon_.pid());
  flood_once();
  wait_for([] { return false; }, 2500);
  long second = rss_kb(daemon_.pid());
  fprintf(stderr,
          "resident memory %ld kB before, %+ld kB after one flood, %+ld kB after the next\n", rss,
          first - rss, second - first);
  EXPECT_LT(first - rss, 1024);
  EXPECT_LT(second - first, 64);
  EXPECT_LT(line_count(log()) - lines, 50u)
      << log().substr(log().size() > 3000 ? log().size() - 3000 : 0);
  expect_quiet(1000);
  expect_inventory(1, {1}, true);
}

}  // namespace
}  // namespace tav
