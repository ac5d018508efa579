// The registry against the real engines: SQLite through its library and a
// PostgreSQL the test starts in its own folder.
#include "tools/server/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tools/proc_util.h"
#include "tools/server/registry_testutil.h"
#include "tools/server/registry_writer.h"
#include "runtime/skip_testutil.h"

namespace tav {
namespace {

// Gives each test a folder of its own, in which databases, sockets and mounts are made.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.make("registry_test")); }
  void TearDown() override { dir_.finish(HasFailure()); }
  std::string at(const std::string &name) const { return dir_.dir() + "/" + name; }

  TestDir dir_;
};

// Both engines through the same tests.
class RegistryEngineTest : public RegistryTest, public ::testing::WithParamInterface<const char *> {
 protected:
  // Leaves in db_ either a file path or a URL. Registry::open takes both, so the tests need not
  // know which engine they run on.
  void SetUp() override {
    RegistryTest::SetUp();
    if (std::string(GetParam()) == "sqlite") {
      db_ = at("registry.db");
      return;
    }
    std::string why;
    ASSERT_TRUE(pg_.start(at("pg"), &why)) << why;
    db_ = pg_.url();
  }
  std::unique_ptr<Registry> open(const std::string &server = "a") {
    std::string e;
    auto r = Registry::open(db_, server, "http://127.0.0.1:9" + server, &e);
    EXPECT_TRUE(r) << e;
    return r;
  }

  TestPostgres pg_;
  std::string db_;
};

TEST_P(RegistryEngineTest, ACardKeepsOneHistoryAcrossSlotsAndRestarts) {
  {
    // The inner scope ends this registry before the next one opens the same database, as a restart
    // of the server would.
    auto reg = open();
    ASSERT_TRUE(reg);
    reg->board_seen(1, "127.0.0.1:30001", 1000);
    reg->slot_state(1001, "ready", 1000);
    reg->card_seen(1001, "8901", "001010000000001", "3B00", 1000);
    reg->card_seen(1002, "8902", "001010000000002", "3B00", 1000);
    // 8901 goes to slot 5; 8902 is swapped for 8903 in slot 2.
    reg->card_seen(1005, "8901", "001010000000001", "3B00", 2000);
    reg->card_seen(1002, "8903", "001010000000003", "3B00", 3000);
    // Two results of the same job: the later one replaces the earlier, so a single "matched" is
    // expected below.
    reg->job_result("8901", "auth", "failed", "timeout", 1500, 1600);
    reg->job_result("8901", "auth", "matched", "", 2500, 2600);
    // Counts are added to what is stored: resets 1 + 1, timeouts 2 + 0, sw_errors 1 + 0.
    reg->count("8901", {1, 2, 0, 1});
    reg->count("8901", {1, 0, 0, 0});
    ASSERT_TRUE(reg->drain(10000));
    // One board, one slot state, four sightings, two results and two counts make 10.
    EXPECT_EQ(reg->stats().committed, 10u);
  }
  // A server started again knows at once where each card is.
  auto reg = open();
  ASSERT_TRUE(reg);
  ASSERT_TRUE(reg->card("8901"));
  // card() and slot_card() answer directly, without the callback that the read_ calls need, so
  // this shows what was loaded on opening.
  EXPECT_EQ(reg->card("8901")->channel, 1005);
  // Channel -1 means known but in no slot: 8903 took the slot of 8902. Slot 1001, which 8901 left,
  // gives an empty ICCID.
  EXPECT_EQ(reg->card("8902")->channel, -1);
  EXPECT_EQ(reg->slot_card(1002), "8903");
  EXPECT_EQ(reg->slot_card(1001), "");

  ReadAnswer a = wait_read(*reg, [&](auto done) { reg->read_card("8901", done); });
  ASSERT_TRUE(a.ok) << a.error;
  const nlohmann::json &c = a.answer;
  EXPECT_EQ(c["at"]["slot"], 5);
  // "was" holds the place before the current one, and until_ms is the time of the sighting that
  // ended it.
  EXPECT_EQ(c["was"]["at"]["slot"], 1);
  EXPECT_EQ(c["was"]["until_ms"], 2000);
  EXPECT_EQ(c["server_api"], "http://127.0.0.1:9a");
  ASSERT_EQ(c["history"].size(), 2u) << c.dump();
  EXPECT_EQ(c["history"][0]["event"], "first_seen");
  EXPECT_EQ(c["history"][1]["event"], "moved");
  EXPECT_EQ(c["history"][1]["from"]["slot"], 1);
  EXPECT_EQ(c["counters"]["resets"], 2);
  EXPECT_EQ(c["counters"]["timeouts"], 2);
  EXPECT_EQ(c["counters"]["sw_errors"], 1);
  ASSERT_EQ(c["results"].size(), 1u);
  EXPECT_EQ(c["results"][0]["outcome"], "matched");

  a = wait_read(*reg, [&](auto done) { reg->read_card("8902", done); });
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.answer["at"].is_null());
  EXPECT_EQ(a.answer["history"].back()["event"], "removed");
  EXPECT_EQ(a.answer["history"].back()["from"]["slot"], 2);

  a = wait_read(*reg, [&](auto done) { reg->read_card("8999", done); });
  // An unknown ICCID is no error: the read succeeds and answers null.
  EXPECT_TRUE(a.ok && a.answer.is_null());
  a = wait_read(*reg, [&](auto done) { reg->read_cards(done); });
  ASSERT_TRUE(a.ok) << a.error;
  // 8901, 8902 and 8903: the card without a slot is listed too.
  EXPECT_EQ(a.answer.size(), 3u);
}

TEST_P(RegistryEngineTest, ASchemaNewerThanTheServerIsRefusedNamingBothVersions) {
  // Opened for its side effect of creating the schema; the registry is gone again at the end of
  // the statement.
  ASSERT_TRUE(open());
  std::string e;
  // The engine is used directly, since the registry offers no way to write a version of one's own
  // choosing.
  auto engine = is_postgres_url(db_) ? open_postgres_engine(db_, &e) : open_sqlite_engine(db_, &e);
  ASSERT_TRUE(engine) << e;
  const int64_t newer = static_cast<int64_t>(registry_schema_version()) + 7;
  ASSERT_TRUE(
      engine->run("INSERT INTO registry_schema (version) VALUES ($1)", {newer}, nullptr, &e))
      << e;
  // Lets go of the database before the registry tries to open it.
  engine.reset();
  EXPECT_FALSE(Registry::open(db_, "a", "", &e));
  EXPECT_NE(e.find("version " + std::to_string(newer)), std::string::npos) << e;
  EXPECT_NE(e.find("version " + std::to_string(registry_schema_version())), std::string::npos) << e;
}

TEST_P(RegistryEngineTest, OneThreadAndAWriterThatDiesIsReplacedLosingNothing) {
  auto reg = open();
  ASSERT_TRUE(reg);
  reg->card_seen(1001, "8901", "", "", 1000);
  // Waits until the first write is committed, so the backlog starts from zero and a writer is
  // known to be running.
  ASSERT_TRUE(reg->drain(10000));
  // The writer is a process: the server stays one thread.
  EXPECT_EQ(threads_of(getpid()), 1u);
  const pid_t first = static_cast<pid_t>(reg->stats().writer_pid);
  ASSERT_GT(first, 0);
  ASSERT_NE(first, getpid());
  // Writes it was sent and never took: stopped, then killed.
  ASSERT_EQ(kill(first, SIGSTOP), 0);
  for (uint32_t i = 0; i < 300; ++i)
    reg->card_seen(2000 + i, "89" + std::to_string(100000 + i), "", "", 2000);
  // Exact, because a stopped writer cannot acknowledge anything.
  EXPECT_EQ(reg->stats().backlog, 300u);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(reg->drain(10000)) << reg->stats().error;
  RegistryStats s = reg->stats();
  EXPECT_EQ(s.writer_restarts, 1u);
  EXPECT_GT(s.writer_pid, 0);
  EXPECT_NE(s.writer_pid, first);
  // 1 + 300: writes sent again to the second writer are counted once.
  EXPECT_EQ(s.committed, 301u);
  EXPECT_FALSE(alive(first));  // reaped
  ReadAnswer a = wait_read(*reg, [&](auto done) { reg->read_cards(done); });
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.answer.size(), 301u);
}

TEST_P(RegistryEngineTest, AWriterWhoseServerIsKilledCommitsWhatItWasSentAndEnds) {
  // Brings the writer's pid out of the child, which is dead before anyone could ask it.
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);
  // The child plays the server. It leaves only through _exit or SIGKILL, so it never runs on into
  // the rest of the tests.
  pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    std::string e;
    auto reg = Registry::open(db_, "a", "", &e);
    if (!reg) _exit(1);
    for (uint32_t i = 0; i < 500; ++i)
      reg->card_seen(1000 + i, "89" + std::to_string(100000 + i), "", "", 2000);
    // Sent, and not waited for.
    if (!pump_until(
            *reg, [&] { return reg->all_sent(); }, 10000))
      _exit(1);
    pid_t writer = static_cast<pid_t>(reg->stats().writer_pid);
    if (write(pipe_fd[1], &writer, sizeof writer) != sizeof writer) _exit(1);
    // SIGKILL skips the destructors, so the registry gets no chance to drain or to tell its writer
    // to finish.
    kill(getpid(), SIGKILL);
  }
  // With the parent's own write end left open, read() would not see the end of the pipe if the
  // child failed before writing the pid.
  close(pipe_fd[1]);
  pid_t writer = -1;
  ASSERT_EQ(read(pipe_fd[0], &writer, sizeof writer), static_cast<ssize_t>(sizeof writer));
  close(pipe_fd[0]);
  int st = 0;
  ASSERT_EQ(waitpid(server, &st, 0), server);
  // Tells the intended kill from an _exit(1) on a failed step.
  ASSERT_TRUE(WIFSIGNALED(st));
  // The writer is the child's child, not the test's, so it cannot be waited for with waitpid and
  // is polled instead.
  EXPECT_TRUE(tavtest::eventually([&] { return !alive(writer); }, 20000));
  auto reg = open();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->card_count(), 500u);
}

// A writer that committed a batch and died before its acknowledgement left
// (or whose connection broke on the commit's answer) is followed by one the
// server sends the same writes again: what is in already is not added twice,
// while another run of the server (another boot) writes afresh.
TEST_P(RegistryEngineTest, AWriteSentAgainAfterItsCommitIsNotAppliedTwice) {
  ASSERT_TRUE(open());  // the schema
  // Plays the server's side of the socket: starts a writer for the given boot, sends the writes
  // numbered first to last, and returns how many were acknowledged. Calling it again with the same
  // boot and overlapping numbers is the resend under test.
  auto run_writer = [&](int64_t boot, uint64_t first, uint64_t last) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      close(sv[0]);  // the writer ends when the test's end closes
      registry_writer_main(sv[1], db_, parent, "a", boot);
    }
    close(sv[1]);
    std::string out;
    // Each write adds one reset to card 8901, so the stored counter equals the number of writes
    // that were applied.
    for (uint64_t seq = first; seq <= last; ++seq)
      out += FrameOut(FRAME_WRITE)
                 .u64(seq)
                 .u8(static_cast<uint8_t>(RegistryWrite::Count))
                 .params({std::string("8901"), int64_t{1}, int64_t{0}, int64_t{0}, int64_t{0}})
                 .done();
    EXPECT_EQ(write(sv[0], out.data(), out.size()), static_cast<ssize_t>(out.size()));
    // Until every write is acknowledged.
    std::string in;
    uint32_t acked = 0;
    for (int64_t end = tools::mono_ms() + 20000;
         acked < last - first + 1 && tools::mono_ms() < end;) {
      struct pollfd p = {sv[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(sv[0], buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t at = 0;
      uint8_t type;
      const char *body;
      size_t len;
      // One read may end in the middle of a frame. next_frame moves at past complete frames only,
      // and the rest stays in the buffer for the next read. body is used inside the loop only, as
      // the erase moves the bytes. An acknowledgement carries a number of writes, which is why it
      // is added up.
      while (next_frame(in, &at, &type, &body, &len))
        if (type == FRAME_ACK) acked += FrameIn(body, len).u32();
      in.erase(0, at);
    }
    // The closed socket ends the writer, and waiting for it means it is gone before the counter is
    // read.
    close(sv[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return acked;
  };
  // Reads the counter from the database itself; -1 stands for a failed read or a missing row.
  auto resets = [&] {
    std::string e;
    auto db = is_postgres_url(db_) ? open_postgres_engine(db_, &e) : open_sqlite_engine(db_, &e);
    std::vector<DbRow> rows;
    if (!db || !db->run("SELECT resets FROM card_counters WHERE iccid = '8901'", {}, &rows, &e) ||
        rows.empty())
      return int64_t{-1};
    return static_cast<int64_t>(std::stoll(rows[0][0].value_or("-1")));
  };
  EXPECT_EQ(run_writer(7, 1, 10), 10u);
  EXPECT_EQ(resets(), 10);
  // Of these twelve, 1 to 10 are in already under boot 7, so only 11 and 12 add to the counter: 10
  // becomes 12.
  EXPECT_EQ(run_writer(7, 1, 12), 12u) << "acknowledged, the ten done before too";
  EXPECT_EQ(resets(), 12);
  // Numbers count per boot: 1 to 10 under boot 8 are new writes, and 12 becomes 22.
  EXPECT_EQ(run_writer(8, 1, 10), 10u);
  EXPECT_EQ(resets(), 22) << "another run of the server";
}

// The value picks the engine in SetUp and also names the test.
INSTANTIATE_TEST_SUITE_P(Engines, RegistryEngineTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto &p) { return std::string(p.param); });

TEST_F(RegistryTest, AFileThatIsNoDatabaseIsRefusedAndLeftUntouched) {
  const std::string path = at("notes.txt");
  const std::string text(8192, 'x');
  { std::ofstream(path) << text; }
  struct stat before {};
  stat(path.c_str(), &before);
  std::string e;
  EXPECT_FALSE(Registry::open(path, "a", "", &e));
  EXPECT_NE(e.find(path), std::string::npos) << e;
  EXPECT_NE(e.find("not a database"), std::string::npos) << e;
  struct stat after {};
  stat(path.c_str(), &after);
  EXPECT_EQ(read_file(path), text);
  // Catches a rewrite with the same content, which the comparison above would let pass.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Nor may SQLite leave its journal files next to a file it refused.
  for (const char *side : {"-wal", "-shm", "-journal"})
    EXPECT_NE(access((path + side).c_str(), F_OK), 0) << side;
}

TEST_F(RegistryTest, AReadOnlyDatabaseIsRefused) {
  const std::string path = at("ro/registry.db");
  // A folder of its own, so that a read-only mount over it leaves the rest of the test folder
  // writable.
  mkdir(at("ro").c_str(), 0755);
  {
    std::string e;
    ASSERT_TRUE(Registry::open(path, "a", "", &e)) << e;
  }
  if (geteuid() != 0) {
    chmod(path.c_str(), 0444);
  } else {
    // Root writes through file modes: a read-only mount instead.
    std::string why;
    if (!own_mount_namespace(&why)) TAV_SKIP("no mount namespace of our own: " + why);
    // Two steps, because Linux ignores the read-only flag on a first bind mount; the remount sets
    // it.
    ASSERT_EQ(mount(at("ro").c_str(), at("ro").c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, at("ro").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
              0)
        << strerror(errno);
  }
  std::string e;
  EXPECT_FALSE(Registry::open(path, "a", "", &e));
  EXPECT_NE(e.find("read-only"), std::string::npos) << e;
  EXPECT_NE(e.find(path), std::string::npos) << e;
}

// Fills the file system until nothing more fits.
void fill(const std::string &path) {
  // A short write is still above 0 and the loop goes on; it ends when not one more byte is
  // accepted.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
}

TEST_F(RegistryTest, AFullDiskKeepsTheWritesUntilThereIsRoom) {
  std::string why;
  // The mount stays within the test's own namespace, so the rest of the system does not see it.
  if (!own_mount_namespace(&why)) TAV_SKIP("no mount namespace of our own: " + why);
  const std::string disk = at("disk");
  mkdir(disk.c_str(), 0755);
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m"), 0) << strerror(errno);
  std::string e;
  auto reg = Registry::open(disk + "/registry.db", "a", "", &e);
  ASSERT_TRUE(reg) << e;
  // Committed before the disk is filled, so the schema and a first card exist when space runs out.
  reg->card_seen(1001, "8901", "", "", 1000);
  ASSERT_TRUE(reg->drain(10000));
  fill(disk + "/filler");
  std::string imsi(200, '1');  // enough rows to need pages the disk has not
  // 2000 cards over 1000 slots: the card of i = 1000 lands in slot 2000 and pushes out that of i =
  // 0. Each stays known, which together with 8901 makes the 2001 below.
  for (uint32_t i = 0; i < 2000; ++i)
    reg->card_seen(2000 + i % 1000, "89" + std::to_string(100000 + i), imsi, "", 2000 + i);
  // Pumping drives the registry, which has no thread of its own, until it learns of the failure.
  // The outcome is checked on the stats below.
  pump_until(
      *reg, [&] { return !reg->stats().writable; }, 10000);
  RegistryStats s = reg->stats();
  EXPECT_FALSE(s.writable);
  EXPECT_NE(s.error.find("full"), std::string::npos) << s.error;
  EXPECT_GT(s.backlog, 0u);
  // fill() has closed the file, so removing it gives the space back at once.
  unlink((disk + "/filler").c_str());
  ASSERT_TRUE(reg->drain(20000)) << reg->stats().error;
  EXPECT_TRUE(reg->stats().writable);
  ReadAnswer a = wait_read(*reg, [&](auto done) { reg->read_cards(done); });
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.answer.size(), 2001u);
  // An empty backlog could also come from writes thrown away; this rules that out.
  EXPECT_EQ(reg->stats().dropped, 0u);
}

class PostgresTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    std::string why;
    ASSERT_TRUE(pg_.start(at("pg"), &why)) << why;
  }
  TestPostgres pg_;
};

TEST_F(RegistryTest, APostgresThatDoesNotAnswerIsNamed) {
  // The host is a folder without a socket. The message has to name it but leave out the password.
  const std::string url = "postgresql://tav:secret@/postgres?host=" + at("nobody");
  std::string e;
  EXPECT_FALSE(Registry::open(url, "a", "", &e));
  EXPECT_NE(e.find("cannot connect"), std::string::npos) << e;
  EXPECT_NE(e.find(at("nobody")), std::string::npos) << e;
  EXPECT_EQ(e.find("secret"), std::string::npos) << e;
}

TEST_F(PostgresTest, GoneWhileServingItsWritesWaitAndGoInWhenItIsBack) {
  std::string e;
  auto reg = Registry::open(pg_.url(), "a", "", &e);
  ASSERT_TRUE(reg) << e;
  reg->card_seen(1001, "8901", "", "", 1000);
  ASSERT_TRUE(reg->drain(10000));
  pg_.stop();
  // These ICCIDs run from 890 to 89499 and none equals 8901, as to_string gives no leading zero;
  // hence 501 cards at the end.
  for (uint32_t i = 0; i < 500; ++i)
    reg->card_seen(1002 + i, "89" + std::to_string(i), "", "", 2000);
  pump_until(
      *reg, [&] { return !reg->stats().writable; }, 10000);
  EXPECT_FALSE(reg->stats().writable);
  EXPECT_EQ(reg->stats().backlog, 500u);
  // A read while it is gone says why at once.
  ReadAnswer a = wait_read(*reg, [&](auto done) { reg->read_cards(done); });
  // done together with !ok means that a failure was answered, and not that the wait ran out.
  EXPECT_TRUE(a.done && !a.ok);
  std::string why;
  ASSERT_TRUE(pg_.resume(&why)) << why;
  ASSERT_TRUE(reg->drain(20000)) << reg->stats().error;
  a = wait_read(*reg, [&](auto done) { reg->read_cards(done); });
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.answer.size(), 501u);
}

TEST_F(PostgresTest, TwoServersWriteAtOnceAndACardMovesBetweenThemWithOneHistory) {
  std::string e;
  auto a = Registry::open(pg_.url(), "a", "http://127.0.0.1:1", &e);
  auto b = Registry::open(pg_.url(), "b", "http://127.0.0.1:2", &e);
  ASSERT_TRUE(a && b) << e;
  const uint32_t SLOTS = 128;
  // Four boards of 128 slots for each server: 1 to 4 on a, 5 to 8 on b. The ICCID is "89" and the
  // channel, so board 3 slot 7 is channel 3007 with card 893007.
  auto serve = [&](Registry &reg, uint32_t first_board) {
    for (uint32_t board = first_board; board < first_board + 4; ++board)
      for (uint32_t slot = 1; slot <= SLOTS; ++slot) {
        uint32_t ch = board * 1000 + slot;
        reg.slot_state(ch, "ready", 1000);
        reg.card_seen(ch, "89" + std::to_string(ch), "", "", 1000);
      }
  };
  // Each thread uses a registry of its own; what they share is the database, where their writes
  // meet.
  std::thread ta([&] { serve(*a, 1); });
  std::thread tb([&] { serve(*b, 5); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a->drain(20000) && b->drain(20000));
  // The card of A's board 1 slot 1 is moved to B's board 5, slot 200.
  b->card_seen(5200, "891001", "", "", 5000);
  ASSERT_TRUE(b->drain(10000));
  ReadAnswer all = wait_read(*a, [&](auto done) { a->read_cards(done); });
  ASSERT_TRUE(all.ok) << all.error;
  // Still 1024: the move changed a card's place and added none.
  ASSERT_EQ(all.answer.size(), 8u * SLOTS);
  std::set<int64_t> channels;
  for (const auto &c : all.answer) {
    int64_t ch = c["at"]["channel"];
    // insert() reports false for a channel seen before, which would mean two cards in one slot.
    EXPECT_TRUE(channels.insert(ch).second) << ch;
    // The moved card is left out, as its number no longer matches its channel.
    if (c["iccid"] == "891001") continue;
    EXPECT_EQ(c["iccid"], "89" + std::to_string(ch));
    EXPECT_EQ(c["server"], ch / 1000 <= 4 ? "a" : "b");
  }
  ReadAnswer moved = wait_read(*a, [&](auto done) { a->read_card("891001", done); });
  ASSERT_TRUE(moved.ok) << moved.error;
  EXPECT_EQ(moved.answer["at"]["channel"], 5200);
  EXPECT_EQ(moved.answer["server_api"], "http://127.0.0.1:2");
  // The first sighting was written by a and the move by b, yet reading through a shows both in
  // order.
  ASSERT_EQ(moved.answer["history"].size(), 2u);
  EXPECT_EQ(moved.answer["history"][1]["event"], "moved");
  EXPECT_EQ(moved.answer["history"][1]["from_server"], "a");
}

}  // namespace
}  // namespace tav
