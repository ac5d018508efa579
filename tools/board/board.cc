/*
 * Simulates a card-reader board in one process: a pseudo-terminal per slot leads to a simulated
 * card, and a socket under the board's root carries pin reads and writes. One poll loop serves
 * signals, pin clients, control requests and slot bytes, then sends card output that has come due
 * and releases timed keys. Pin writes set a slot's power and reset levels, which decide whether
 * terminal bytes reach the card and when it answers a reset. Setup is ordered: the pin map comes
 * from the configuration store, and the control socket opens last, so an answer there means setup
 * is complete. The client functions at the end send requests to a running board and turn its
 * answers into exit statuses.
 */
#include "tools/board/board.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/board/cardfile.h"
#include "tools/board/holders.h"
#include "tools/fd.h"
#include "tools/gsmtap/gsmtap_sim.h"
#include "tools/board/commands.h"

namespace tav_board {

using tools::Fd;

// The position in this table identifies a key elsewhere too: Board::keys_ and the slot field of a
// key's LineRef use the same index, and the loops over it count to 9. Reordering is harmless if
// all three follow; each config_key must keep its four-character prefix for key_index().
const KeyDef kKeys[9] = {
    {"up", "KEY_U", 0x401},  {"down", "KEY_D", 0x402}, {"left", "KEY_L", 0x403},
    {"right", "KEY_R", 0x404}, {"1", "KEY_1", 0x405},  {"2", "KEY_2", 0x406},
    {"3", "KEY_3", 0x407},   {"4", "KEY_4", 0x408},    {"enter", "KEY_ENTER", 0x409},
};

// Accepts three spellings in any letter case and returns the table index, or -1 when none fits.
// For the first entry "key_u", "u" and "Up" all give 0; an empty name matches nothing.
int key_index(std::string name) {
  // The cast matters because toupper() is undefined for negative values, which a plain char can
  // hold.
  for (char &c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (int i = 0; i < 9; ++i) {
    std::string full = kKeys[i].config_key;
    // Drops the "KEY_" prefix, so "KEY_ENTER" is also known as "ENTER".
    std::string shortname = full.substr(4);
    std::string word = kKeys[i].name;
    for (char &c : word) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (name == full || name == shortname || name == word) return i;
  }
  return -1;
}

std::string control_socket_path(const std::string &root) { return root + "/run/board.sock"; }

// Builds the settings as ordered key and text pairs, used both for the defaults file and as the
// base of the pin map. PWD, RST and LED are written for 32 positions whatever the slot count; the
// S entries alone depend on it, so 2 slots add S1_P and S2_P.
std::vector<std::pair<std::string, std::string>> board_defaults(int slots) {
  std::vector<std::pair<std::string, std::string>> d = {
      {"TAV_MODE", "cli"},     {"TAV_NET_TYPE", "0"},     {"TAV_SVR", "127.0.0.1"},
      {"TAV_ID", "0"},         {"SCHE_TAV_ID", "321"},    {"TAV_DEV_CH_EN", "0"},
      {"AUTO_REBOOT", "0"},    {"REBOOT_TIME", "04:00"},
  };
  char v[32];
  for (int k = 1; k <= 32; ++k) {
    // Numbering starts at 1 and the id is the base plus that number, so the base value itself is
    // not assigned to a line here.
    snprintf(v, sizeof v, "0x%x", kPwdBase + uint32_t(k));
    d.emplace_back("PWD" + std::to_string(k), v);
    snprintf(v, sizeof v, "0x%x", kRstBase + uint32_t(k));
    d.emplace_back("RST" + std::to_string(k), v);
    snprintf(v, sizeof v, "0x%x", kLedBase + uint32_t(k));
    d.emplace_back("LED" + std::to_string(k), v);
  }
  for (const KeyDef &k : kKeys) {
    snprintf(v, sizeof v, "0x%x", k.default_id);
    d.emplace_back(k.config_key, v);
  }
  for (int n = 1; n <= slots; ++n) d.emplace_back("S" + std::to_string(n) + "_P", "1");
  return d;
}

namespace {

// Monotonic time, so a change of the wall clock cannot move key releases, queued card bytes or
// timeouts.
uint64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

const uint64_t start_ms = now_ms();

// One stderr line, stamped with the seconds since the board started, so the
// daemon's sequences (power, reset, paced writes) can be timed from the log.
void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 1023 characters is cut. A hex dump takes three characters per byte, so a verbose
  // line shows roughly the first 335 bytes of a long transfer.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  uint64_t t = now_ms() - start_ms;
  fprintf(stderr, "tav_board: [%5llu.%03llu] %s\n", (unsigned long long)(t / 1000),
          (unsigned long long)(t % 1000), buf);
}

// Two lowercase digits per byte with spaces between them: the bytes 0x3b 0x05 give "3b 05". The
// four-byte buffer holds exactly a space, two digits and the terminator.
std::string hex_spaced(const uint8_t *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

// Returns false when the path and its terminating NUL do not fit into sun_path; the address then
// has its family but no path and must not be used.
bool fill_unix(sockaddr_un &sa, const std::string &path) {
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// On failure the returned Fd is not ok and errno tells why, which the callers print. A path that
// is too long gets ENAMETOOLONG by hand, because no system call has failed at that point.
Fd listen_seqpacket(const std::string &path) {
  sockaddr_un sa;
  if (!fill_unix(sa, path)) {
    errno = ENAMETOOLONG;
    return Fd();
  }
  Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return fd;
  // bind() refuses a path that exists, and a socket file outlives the process that made it. For
  // the control socket, setup() has already checked that no live board answers there.
  unlink(path.c_str());
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(fd.get(), 64) < 0)
    return Fd();
  return fd;
}

// Writes byte by byte, so the wire format does not depend on the host's byte order: 0x401 becomes
// 01 04 00 00.
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get_le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Replaces the file's content and sets its mode exactly. A short write continues from where it
// stopped; any error gives false and may leave a partial file.
bool write_file(const std::string &path, const std::string &text, mode_t mode) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.ok()) return false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd.get(), text.data() + off, text.size() - off);
    if (n <= 0) return false;
    off += size_t(n);
  }
  // open() applies the umask to the mode and ignores the mode for a file that already exists. The
  // reboot script depends on this call for its execute bits.
  return fchmod(fd.get(), mode) == 0;
}

// A file that cannot be opened reads as empty text, which suits the reboot log: it does not exist
// until the first request is recorded.
std::string read_file(const std::string &path) {
  std::string out;
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

// Inside single quotes the shell treats every character but the quote itself literally, so a quote
// closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A client of the configuration store's datagram socket.
class StoreClient {
 public:
  // May be called repeatedly, as the start-up probe does. Each call replaces the socket, and
  // answers still queued on the old one go with it, so a late reply is not taken for the answer to
  // a newer request.
  bool open(const std::string &server) {
    if (!fill_unix(server_, server)) return false;
    fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_.ok()) return false;
    // An unnamed bind makes the kernel pick an abstract address, so the store
    // can answer.
    sockaddr_un self;
    memset(&self, 0, sizeof self);
    self.sun_family = AF_UNIX;
    // The length covers the family field alone, and that is what asks Linux for an automatic
    // address. The full structure size would instead name one fixed abstract address made of zero
    // bytes.
    return bind(fd_.get(), reinterpret_cast<sockaddr *>(&self), sizeof(sa_family_t)) == 0;
  }
  // Sends one datagram and takes the next one received as its answer, so requests must not
  // overlap. A send error, a timeout or a receive error gives nullopt; an answer longer than 1024
  // bytes is cut.
  std::optional<std::string> request(const std::string &text, int timeout_ms = 1000) {
    if (sendto(fd_.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&server_),
               sizeof server_) < 0)
      return std::nullopt;
    pollfd p = {fd_.get(), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    char buf[1024];
    ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, size_t(n));
  }
  // A found value comes back with a leading '>', so ">0x401" yields "0x401" and a lone ">" yields
  // an empty value. An empty value differs from nullopt, which stands for no usable answer.
  std::optional<std::string> get(const std::string &key) {
    auto r = request("?" + key);
    if (!r || r->empty() || (*r)[0] != '>') return std::nullopt;
    return r->substr(1);
  }
  bool set(const std::string &key, const std::string &value) {
    auto r = request(key + "=" + value);
    return r && r->rfind("!OK", 0) == 0;
  }

 private:
  Fd fd_;
  sockaddr_un server_;
};

enum class LineKind { Power, Reset, Led, Key };
// Slots count from 1 and key indexes from 0, so code that follows a LineRef subtracts 1 for the
// slot kinds and nothing for a key.
struct LineRef {
  LineKind kind;
  int slot;  // or the key index
};

// Card bytes waiting for their time, in now_ms() milliseconds. Each entry's time builds on the one
// before it, so the front of a slot's queue is the next due.
struct Pending {
  uint64_t at;
  vsim::Bytes bytes;
};

// One card position: both ends of its terminal, the card, the levels last written to its pins and
// its byte counters. The card object exists even when the slot is empty; present tells whether it
// counts as inserted.
struct Slot {
  int index = 0;
  Fd master, slave;
  std::string pts, link;
  std::unique_ptr<vsim::Card> card;
  bool present = false;
  // The power line is active low, as powered() shows: 0 switches the card on, so a fresh slot with
  // level 1 starts unpowered.
  int power = 1, reset = 0, led = 0;
  uint32_t pwd_id = 0, rst_id = 0, led_id = 0;
  // to_card counts what was read from the terminal, even with no powered card to take it.
  // from_card counts what the terminal accepted from the card, and lost counts what it did not.
  uint64_t to_card = 0, from_card = 0, lost = 0;
  int atr_count = 0;
  std::deque<Pending> out;

  bool powered() const { return present && power == 0; }
};

// The pid stays 0 when the peer's credentials cannot be read, and device_holders() then leaves the
// client out.
struct GpioClient {
  Fd fd;
  pid_t pid = 0;  // of the process that connected
};

// The first slot's local port on the daemon's side: one daemon, hence one
// board with a daemon, per network namespace.
constexpr uint16_t kFirstSlotPort = 30001;
// A second Ctrl-C within this time stops a board that a daemon still uses.
constexpr uint64_t kInterruptAgainMs = 5000;

struct Key {
  uint32_t id = 0;
  bool pressed = false;
  uint64_t release_at = 0;  // 0: held until released
};

// The handlers run one after another on the loop's thread, so the state needs no locks, but a
// handler that waits holds up the slots, pins and timers as well.
class Board {
 public:
  explicit Board(const BoardOptions &opt) : opt_(opt) {}
  int run();

 private:
  bool setup();
  void teardown();
  bool make_dirs();
  bool make_slots();
  bool make_files();
  bool start_store();
  void read_pin_map(const std::map<std::string, std::string> &cfg);
  void loop();

  void on_master(Slot &s);
  void on_gpio_client(size_t i);
  void on_control_client(int fd);
  void run_timers(uint64_t now);
  void check_reboots();
  void reap();
  void on_signal(int signo);
  // Other processes holding the slots' lines, the GPIO controller or the
  // control pipe: a daemon, as a rule.
  std::vector<Holder> device_holders() const;
  void warn_port_taken() const;

  int read_line(uint32_t id) const;
  int write_line(uint32_t id, int level);
  void set_power(Slot &s, int level);
  void set_reset(Slot &s, int level);
  void send_card_bytes(Slot &s, const vsim::Bytes &b);
  void queue_emissions(Slot &s, std::vector<vsim::Emission> em);
  void drop_pending(Slot &s) { s.out.clear(); }
  // What the card sent before a reset or power-off and nobody read is gone
  // from the line, so the answer-to-reset that follows starts a read (a
  // daemon that restarted would otherwise first read the old session's
  // bytes).
  void discard_unread(Slot &s) { tcflush(s.slave.get(), TCIFLUSH); }

  std::string handle_request(const std::vector<std::string> &words, bool json, bool &ok);
  std::string status(bool json);
  std::string reboots(bool json);
  std::vector<std::string> reboot_lines() const;

  std::string path(const char *rel) const { return opt_.root + "/" + rel; }

  // A reference, so the options must outlive the board; serve() keeps both alive for the whole
  // run.
  const BoardOptions &opt_;
  std::vector<Slot> slots_;
  Key keys_[9];
  // Maps a line id to what it controls. An id belongs to the first line that claims it in
  // read_pin_map().
  std::map<uint32_t, LineRef> lines_;
  // The last level written to each id the board does not have, kept so that a later read returns
  // it and status can list it.
  std::map<uint32_t, int> other_lines_;
  Fd sig_, gpio_, control_;
  std::vector<GpioClient> gpio_clients_;
  std::vector<std::string> created_;  // sockets, links and the FIFO, removed at stop
  // 0 while no store process runs: before the start, with --no-store, or after it has been reaped.
  pid_t store_pid_ = 0;
  std::string store_file_, store_socket_;
  bool stopping_ = false;
  // How many lines of the reboot log have been reported or were there before this run.
  size_t reboot_seen_ = 0;
  uint64_t next_reboot_check_ = 0;
  tav_trace::GsmtapSim gsmtap_;  // sends nothing unless opened
  uint64_t interrupted_at_ = 0;  // the last Ctrl-C refused
};

// Prepares signals, sets up, announces readiness and serves until stopped. Returns 1 when setup
// fails, after undoing the steps already taken, otherwise 0.
int Board::run() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGHUP);
  // Blocked signals stay pending and are read from the signalfd in the loop. This has to come
  // before setup(): an early SIGTERM would otherwise end the process without teardown, leaving the
  // links and sockets behind.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sig_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));

  if (!setup()) {
    teardown();
    return 1;
  }
  printf("tav_board ready: root=%s slots=%d gpio=%s control=%s syscfgd_pid=%d\n", opt_.root.c_str(),
         opt_.slots, path("dev/gpio").c_str(), control_socket_path(opt_.root).c_str(), int(store_pid_));
  // stdout is fully buffered when it is a pipe, so without the flush a script waiting for the
  // ready line would not see it.
  fflush(stdout);
  loop();
  teardown();
  logf("stopped");
  return 0;
}

// Parents are listed before children because mkdir() creates one level at a time; the parent of
// the root itself must exist. Directories already there are accepted, so a root can be used again.
bool Board::make_dirs() {
  for (const char *d : {"", "/dev", "/etc", "/sbin", "/tmp", "/run", "/var", "/var/log", "/var/lib",
                        "/var/lib/syscfg"}) {
    std::string p = opt_.root + d;
    if (mkdir(p.c_str(), 0755) < 0 && errno != EEXIST) {
      logf("cannot create %s: %s", p.c_str(), strerror(errno));
      return false;
    }
  }
  return true;
}

// Creates a pseudo-terminal, a card object and a numbered link for each slot, and fails at the
// first slot that cannot be completed. Links made so far are in created_, so teardown() removes
// them.
bool Board::make_slots() {
  slots_.resize(size_t(opt_.slots));
  std::map<int, const vsim::CardProfile *> given;
  // When two cards name the same slot the later one wins; a card for a slot number beyond the
  // board's count is not used.
  for (const auto &c : opt_.cards) given[c.slot] = &c;
  for (int i = 1; i <= opt_.slots; ++i) {
    Slot &s = slots_[size_t(i - 1)];
    s.index = i;
    auto it = given.find(i);
    s.present = it != given.end();
    // An empty slot gets a default card as well, so a later insert has a card to power on and
    // status() can read a profile without a null check.
    s.card = std::make_unique<vsim::Card>(s.present ? *it->second : vsim::default_card(i));

    s.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    if (!s.master.ok() || grantpt(s.master.get()) < 0 || unlockpt(s.master.get()) < 0 ||
        ptsname_r(s.master.get(), name, sizeof name) != 0) {
      logf("slot %d: cannot create a pseudo-terminal: %s", i, strerror(errno));
      return false;
    }
    // With a non-blocking master, a terminal whose buffer is full makes the write come up short
    // instead of stalling the loop for every slot.
    fcntl(s.master.get(), F_SETFL, fcntl(s.master.get(), F_GETFL) | O_NONBLOCK);
    s.pts = name;
    // The board holds the slave open itself, so the line never hangs up when
    // the daemon closes its end.
    s.slave.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    termios t;
    if (!s.slave.ok() || tcgetattr(s.slave.get(), &t) < 0) {
      logf("slot %d: cannot open %s: %s", i, name, strerror(errno));
      return false;
    }
    // Raw mode switches off echo and character translation. With echo on, the terminal would
    // return the card's own bytes to the master, where on_master() would feed them to the card as
    // commands.
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL;
    tcsetattr(s.slave.get(), TCSANOW, &t);
    s.link = path("dev/tav") + std::to_string(i);
    // Removes a link left by an earlier run, since symlink() does not replace an existing name.
    unlink(s.link.c_str());
    if (symlink(name, s.link.c_str()) < 0) {
      logf("cannot link %s: %s", s.link.c_str(), strerror(errno));
      return false;
    }
    created_.push_back(s.link);
  }
  return true;
}

bool Board::make_files() {
  std::string fifo = path("etc/ipin");
  unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0666) < 0) {
    logf("cannot create %s: %s", fifo.c_str(), strerror(errno));
    return false;
  }
  created_.push_back(fifo);
  if (!write_file(path("etc/hosts"),
                  "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"
                  "127.0.1.1\ttav-board\n",
                  0644)) {
    logf("cannot write %s", path("etc/hosts").c_str());
    return false;
  }
  std::string log = path("var/log/reboot-requests");
  std::string script =
      "#!/bin/sh\n"
      "# The simulated board's reboot command: records the request instead.\n"
      "printf '%s reboot%s\\n' \"$(date -u +%Y-%m-%dT%H:%M:%SZ)\" \"${*:+ $*}\" >> " +
      shell_quote(log) + "\n";
  if (!write_file(path("sbin/reboot"), script, 0755)) {
    logf("cannot write %s", path("sbin/reboot").c_str());
    return false;
  }
  // Lines from earlier runs count as seen, so the log reports only requests made from now on.
  // status() and reboots() still include the old ones.
  reboot_seen_ = reboot_lines().size();
  return true;
}

// Writes the defaults file, starts the store server, waits until it answers, applies the overrides
// and reads the pin map back from it. With --no-store it ends after the defaults file and takes
// the pin map from the defaults and overrides directly.
bool Board::start_store() {
  std::map<std::string, std::string> cfg;
  for (auto &[k, v] : board_defaults(opt_.slots)) cfg[k] = v;
  for (auto &[k, v] : opt_.overrides) cfg[k] = v;
  // Also without a store: its lines, exported, stand in for it.
  std::string defaults_file = path("var/lib/syscfg/board-defaults");
  std::string text = "# Seeded by tav_board into stores that lack these keys.\n";
  for (auto &[k, v] : board_defaults(opt_.slots)) text += k + "=" + v + "\n";
  if (!write_file(defaults_file, text, 0644)) {
    logf("cannot write %s", defaults_file.c_str());
    return false;
  }
  if (opt_.no_store) {
    read_pin_map(cfg);
    logf("--no-store: without a store a daemon on this board reads every setting from its own "
         "environment; without the board's keys exported there its pin ids are 0 and its keypad "
         "reads phantom presses. Export them first: set -a; . %s; set +a",
         defaults_file.c_str());
    return true;
  }

  store_socket_ = path("tmp/.syscfg-server");
  store_file_ = opt_.store.empty() ? path("var/lib/syscfg/store") : opt_.store;
  if (opt_.store.empty()) unlink(store_file_.c_str());  // the board's own store starts fresh
  // Checked before the fork so that a wrong path gives one clear message instead of a child that
  // fails to execute.
  if (access(opt_.syscfgd.c_str(), X_OK) < 0) {
    logf("no configuration store server at %s (give --syscfgd PATH, or --no-store)",
         opt_.syscfgd.c_str());
    return false;
  }
  // The wait below treats the socket file's existence as the first sign of life, so a file left
  // from an earlier run has to go before the server starts.
  unlink(store_socket_.c_str());

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    logf("fork: %s", strerror(errno));
    return false;
  }
  if (pid == 0) {
    // The signal mask survives exec. If the child kept the board's mask, the SIGTERM sent by
    // teardown() and the parent-death signal would stay blocked in a server that does not unblock
    // it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal also stays ignored across exec, so the default is restored here.
    signal(SIGPIPE, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl(). If the board ended between
    // the fork and that call, the child has a new parent by now and leaves by itself.
    if (getppid() != parent) _exit(1);
    setpgid(0, 0);  // the board stops it, not the terminal's ^C
    dup2(2, 1);     // stdout is the board's: scripts read the ready line there
    setenv("TAV_SIM_ROOT", opt_.root.c_str(), 1);
    const char *argv[] = {"syscfgd",      "--socket",          store_socket_.c_str(), "--store",
                          store_file_.c_str(), "--defaults", defaults_file.c_str(), nullptr};
    execv(opt_.syscfgd.c_str(), const_cast<char *const *>(argv));
    fprintf(stderr, "tav_board: cannot run %s: %s\n", opt_.syscfgd.c_str(), strerror(errno));
    // _exit() skips the exit handlers and stdio buffers copied from the board, which exit() would
    // run and flush a second time.
    _exit(127);
  }
  store_pid_ = pid;
  created_.push_back(store_socket_);

  StoreClient store;
  bool up = false;
  // Tries for up to 10 seconds, checking first that the child still lives, so a server that fails
  // at once is reported at once.
  for (uint64_t until = now_ms() + 10000; now_ms() < until;) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child has been reaped here, so teardown() must not signal or wait for this pid any
      // more.
      store_pid_ = 0;
      logf("syscfgd ended before it served (status %d)", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      return false;
    }
    // The file appearing does not prove that the server is reading yet, so any answer to a real
    // request is what ends the wait.
    if (access(store_socket_.c_str(), F_OK) == 0 && store.open(store_socket_) &&
        store.request("?TAV_MODE", 200)) {
      up = true;
      break;
    }
    usleep(10000);
  }
  if (!up) {
    logf("syscfgd does not answer on %s", store_socket_.c_str());
    return false;
  }
  // The overrides go through the running store, so they also replace values that an existing store
  // file already holds.
  for (auto &[k, v] : opt_.overrides) {
    if (!store.set(k, v)) {
      logf("the store refused %s=%s", k.c_str(), v.c_str());
      return false;
    }
  }
  // The pin map as the daemon will read it: an existing store may hold its own.
  std::map<std::string, std::string> live;
  // A key the store does not answer is left out of the map, and read_pin_map() then creates no
  // line for it.
  for (int k = 1; k <= 32; ++k)
    for (const char *p : {"PWD", "RST", "LED"}) {
      std::string key = p + std::to_string(k);
      if (auto v = store.get(key)) live[key] = *v;
    }
  for (const KeyDef &k : kKeys)
    if (auto v = store.get(k.config_key)) live[k.config_key] = *v;
  read_pin_map(live);
  return true;
}

// Turns the settings into line ids for the slots and keys and fills lines_, which read_line() and
// write_line() look up. A key that is absent or empty claims no line.
void Board::read_pin_map(const std::map<std::string, std::string> &cfg) {
  auto num = [&](const std::string &key, uint32_t &out) {
    auto it = cfg.find(key);
    if (it == cfg.end() || it->second.empty()) return false;
    // Base 0 lets the text choose its notation: "0x401" and "1025" give the same id, while a
    // leading zero means octal, so "010" is 8. Text without a number gives 0.
    out = uint32_t(strtoul(it->second.c_str(), nullptr, 0));
    return true;
  };
  auto claim = [&](uint32_t id, LineRef ref, const char *what) {
    // emplace() does not overwrite, so on a collision the earlier line keeps the id and the later
    // one is only logged.
    if (!lines_.emplace(id, ref).second) logf("line 0x%08x (%s) collides with another line", id, what);
  };
  for (Slot &s : slots_) {
    // The setting's number comes from position() while bank_bit() is added to its value, so slots
    // that share a setting still get separate lines when their bank_bit() values differ.
    int k = position(s.index);
    uint32_t line;
    if (num("PWD" + std::to_string(k), line)) claim(s.pwd_id = bank_bit(s.index) + line, {LineKind::Power, s.index}, "power");
    if (num("RST" + std::to_string(k), line)) claim(s.rst_id = bank_bit(s.index) + line, {LineKind::Reset, s.index}, "reset");
    if (num("LED" + std::to_string(k), line)) claim(s.led_id = bank_bit(s.index) + line, {LineKind::Led, s.index}, "LED");
  }
  for (int i = 0; i < 9; ++i) {
    uint32_t id;
    if (num(kKeys[i].config_key, id)) {
      keys_[i].id = id;
      claim(id, {LineKind::Key, i}, kKeys[i].config_key);
    }
  }
}

// Stops at the first step that fails and leaves the cleanup to run(), which calls teardown() on
// that path.
bool Board::setup() {
  if (!sig_.ok()) {
    logf("signalfd: %s", strerror(errno));
    return false;
  }
  std::string err;
  if (!opt_.gsmtap.empty() && !gsmtap_.open(opt_.gsmtap, &err)) {
    logf("%s", err.c_str());
    return false;
  }
  if (!make_dirs()) return false;
  // One board per root.
  {
    sockaddr_un sa;
    Fd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    // A successful connect means that a board is listening; a socket file left by a dead one
    // refuses it. The probe has to come before make_slots() and make_files(), which would replace
    // the running board's links and FIFO.
    if (fill_unix(sa, control_socket_path(opt_.root)) &&
        connect(probe.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
      logf("a board already runs under %s", opt_.root.c_str());
      return false;
    }
  }
  if (!make_slots() || !make_files()) return false;
  // Only warns, because the board itself works without that port.
  warn_port_taken();
  gpio_ = listen_seqpacket(path("dev/gpio"));
  if (!gpio_.ok()) {
    logf("cannot serve %s: %s", path("dev/gpio").c_str(), strerror(errno));
    return false;
  }
  created_.push_back(path("dev/gpio"));
  if (!start_store()) return false;
  control_ = listen_seqpacket(control_socket_path(opt_.root));
  if (!control_.ok()) {
    logf("cannot serve %s: %s", control_socket_path(opt_.root).c_str(), strerror(errno));
    return false;
  }
  created_.push_back(control_socket_path(opt_.root));
  return true;
}

// Works after a partial setup too. created_ names just what this board made, so a board turned
// away because another one runs under the same root removes nothing of the other's.
void Board::teardown() {
  if (store_pid_ > 0) {
    kill(store_pid_, SIGTERM);
    int status;
    bool gone = false;
    // The server gets 3 seconds to end after SIGTERM; after that SIGKILL follows, and the blocking
    // wait reaps it.
    for (uint64_t until = now_ms() + 3000; now_ms() < until;) {
      if (waitpid(store_pid_, &status, WNOHANG) == store_pid_) {
        gone = true;
        break;
      }
      usleep(5000);
    }
    if (!gone) {
      logf("syscfgd (pid %d) ignores SIGTERM; killing it", int(store_pid_));
      kill(store_pid_, SIGKILL);
      waitpid(store_pid_, &status, 0);
    }
    store_pid_ = 0;
  }
  gpio_clients_.clear();
  gpio_.reset();
  control_.reset();
  slots_.clear();  // closes both ends of every pseudo-terminal
  for (const std::string &p : created_) unlink(p.c_str());
  created_.clear();
}

// Rebuilds the poll list on each pass, because clients come and go, and dispatches by tag. Timers
// and the reboot log are handled after the descriptors, also when poll() only timed out.
void Board::loop() {
  std::vector<pollfd> fds;
  enum Tag : int { SIG = -1, GPIO = -2, CONTROL = -3 };
  // Client 0 has tag -10 and client 3 has -13; -10 minus the tag gives the index back. The gap
  // below -3 keeps clients apart from the fixed tags.
  std::vector<int> tags;  // >= 0 slot index; <= -10 gpio client -10-i
  while (!stopping_) {
    fds.clear();
    tags.clear();
    auto add = [&](int fd, int tag) {
      fds.push_back({fd, POLLIN, 0});
      tags.push_back(tag);
    };
    add(sig_.get(), SIG);
    add(gpio_.get(), GPIO);
    add(control_.get(), CONTROL);
    for (size_t i = 0; i < gpio_clients_.size(); ++i) add(gpio_clients_[i].fd.get(), -10 - int(i));
    for (size_t i = 0; i < slots_.size(); ++i) add(slots_[i].master.get(), int(i));

    uint64_t now = now_ms();
    // Waits 200 ms at most, so the reboot log is looked at even on an idle board. Due card bytes
    // or a key release shorten the wait, and an overdue one makes it 0.
    uint64_t next = now + 200;
    for (const Slot &s : slots_)
      if (!s.out.empty()) next = std::min(next, s.out.front().at);
    for (const Key &k : keys_)
      if (k.pressed && k.release_at) next = std::min(next, k.release_at);
    int timeout = next > now ? int(next - now) : 0;
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      logf("poll: %s", strerror(errno));
      return;
    }
    // Closed clients are erased after the pass, because the tags hold indexes into gpio_clients_
    // that an erase would shift. Accepting a client in the same pass appends at the end and leaves
    // those indexes valid.
    bool gpio_closed = false;
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int tag = tags[i];
      if (tag == SIG) {
        signalfd_siginfo si;
        while (read(sig_.get(), &si, sizeof si) == sizeof si) on_signal(int(si.ssi_signo));
      } else if (tag == GPIO) {
        GpioClient c;
        c.fd.reset(accept4(gpio_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        // Records the process at the other end, so that a refused stop can say who still uses the
        // board.
        ucred cred;
        socklen_t len = sizeof cred;
        if (c.fd && getsockopt(c.fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) c.pid = cred.pid;
        if (c.fd) gpio_clients_.push_back(std::move(c));
      } else if (tag == CONTROL) {
        Fd c(accept4(control_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c.ok()) on_control_client(c.get());
      } else if (tag <= -10) {
        size_t ci = size_t(-10 - tag);
        on_gpio_client(ci);
        if (!gpio_clients_[ci].fd.ok()) gpio_closed = true;
      } else {
        on_master(slots_[size_t(tag)]);
      }
    }
    if (gpio_closed)
      gpio_clients_.erase(std::remove_if(gpio_clients_.begin(), gpio_clients_.end(),
                                         [](const GpioClient &c) { return !c.fd.ok(); }),
                          gpio_clients_.end());
    // Reads the clock again, since the handlers may have taken a noticeable time.
    run_timers(now_ms());
    check_reboots();
  }
}

// SIGTERM stops the board even when a daemon uses it, SIGHUP is ignored, and SIGINT is refused
// once while the devices are held. After a refusal, a second SIGINT 4 s later stops the board; one
// 6 s later is refused again and starts a new 5 s window.
void Board::on_signal(int signo) {
  if (signo == SIGCHLD) {
    reap();
    return;
  }
  if (signo == SIGHUP) return;
  std::string held = describe(device_holders(), " still holds", " still hold");
  if (signo == SIGINT && !held.empty()) {
    uint64_t now = now_ms();
    if (!interrupted_at_ || now - interrupted_at_ > kInterruptAgainMs) {
      interrupted_at_ = now;
      logf("%s the board's devices: stop the daemon first. Ctrl-C again within %llu s "
           "(or tav_board --root %s stop --force) stops the board anyway",
           held.c_str(), (unsigned long long)(kInterruptAgainMs / 1000), opt_.root.c_str());
      return;
    }
  }
  if (held.empty())
    logf("%s: stopping", strsignal(signo));
  else
    logf("%s: stopping while %s the board's devices", strsignal(signo), held.c_str());
  stopping_ = true;
}

// Joins the processes that have the FIFO or a slot's terminal open with those connected to the pin
// socket. A process found both ways is listed once, by its pid.
std::vector<Holder> Board::device_holders() const {
  std::vector<std::string> paths = {path("etc/ipin")};
  for (const Slot &s : slots_) paths.push_back(s.pts);
  std::vector<Holder> held = file_holders(paths);
  for (const GpioClient &c : gpio_clients_) {
    if (c.pid <= 0 || c.pid == getpid()) continue;
    pollfd p = {c.fd.get(), POLLRDHUP, 0};  // closed, and the loop has not seen it yet
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP))) continue;
    if (std::none_of(held.begin(), held.end(), [&](const Holder &h) { return h.pid == c.pid; }))
      held.push_back({c.pid, process_name(c.pid)});
  }
  return held;
}

void Board::warn_port_taken() const {
  bool bound = false;
  // The port can be bound without a visible owner, so the bound flag decides whether to warn and
  // the list only supplies the names.
  std::vector<Holder> held = port_holders(kFirstSlotPort, &bound);
  if (!bound) return;
  logf("port %u (the first slot's) is already bound here%s%s: a daemon on this board could not "
       "bind its slots' ports. One board with a daemon per network namespace (unshare -n, ip netns)",
       unsigned(kFirstSlotPort), held.empty() ? " by a process this user cannot see" : " by ",
       describe(held).c_str());
}

// Several children ending close together can raise a single SIGCHLD, so this collects until none
// is left. Clearing store_pid_ keeps teardown() from signalling a pid the system may have given to
// another process.
void Board::reap() {
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == store_pid_) {
      store_pid_ = 0;
      if (WIFEXITED(status))
        logf("syscfgd exited with status %d; the board runs on without a store", WEXITSTATUS(status));
      else
        logf("syscfgd ended by signal %d; the board runs on without a store", WTERMSIG(status));
    }
  }
}

// Reads before checking the power, so bytes sent to an unpowered slot are counted and dropped
// rather than left for a card that is powered later.
void Board::on_master(Slot &s) {
  uint8_t buf[4096];
  ssize_t n = read(s.master.get(), buf, sizeof buf);
  if (n <= 0) return;
  s.to_card += uint64_t(n);
  if (opt_.verbose) logf("slot %d: to card %s", s.index, hex_spaced(buf, size_t(n)).c_str());
  if (!s.powered()) return;  // nothing there to hear it
  gsmtap_.to_card(uint32_t(s.index), buf, size_t(n));
  // Comparing the command before and after the bytes logs a PPS exchange when it begins, not on
  // each later read while it is still the last command.
  std::string before = s.card->last_command();
  queue_emissions(s, s.card->feed(std::span<const uint8_t>(buf, size_t(n))));
  if (s.card->last_command() == "PPS" && before != "PPS") logf("slot %d: PPS %s", s.index, hex_spaced(buf, size_t(n)).c_str());
}

// Each delay counts from the emission before it, starting at the last one still queued. With an
// empty queue at time 1000, delays of 0, 50 and 10 ms send the first at once and queue the others
// for 1050 and 1060.
void Board::queue_emissions(Slot &s, std::vector<vsim::Emission> em) {
  uint64_t now = now_ms();
  uint64_t at = s.out.empty() ? now : s.out.back().at;
  for (vsim::Emission &e : em) {
    at += e.delay_ms;
    // The queue must be empty as well as the time reached, otherwise new bytes would overtake
    // older ones still waiting.
    if (at <= now && s.out.empty())
      send_card_bytes(s, e.bytes);
    else
      s.out.push_back({at, std::move(e.bytes)});
  }
}

// Writes once and does not retry: what the terminal does not take is counted as lost, and the
// trace gets just the part that was accepted.
void Board::send_card_bytes(Slot &s, const vsim::Bytes &b) {
  ssize_t n = write(s.master.get(), b.data(), b.size());
  size_t sent = n > 0 ? size_t(n) : 0;
  s.from_card += sent;
  s.lost += b.size() - sent;
  gsmtap_.from_card(uint32_t(s.index), b.data(), sent);
  if (opt_.verbose) logf("slot %d: from card %s", s.index, hex_spaced(b.data(), b.size()).c_str());
}

// Sends all queued card bytes that are due, in order, then lets go of keys whose time has passed.
// A release time of 0 marks a held key, which this leaves pressed.
void Board::run_timers(uint64_t now) {
  for (Slot &s : slots_) {
    while (!s.out.empty() && s.out.front().at <= now) {
      send_card_bytes(s, s.out.front().bytes);
      s.out.pop_front();
    }
  }
  for (int i = 0; i < 9; ++i) {
    Key &k = keys_[i];
    if (k.pressed && k.release_at && k.release_at <= now) {
      k.pressed = false;
      k.release_at = 0;
      if (opt_.verbose) logf("key %s released", kKeys[i].name);
    }
  }
}

// Reads the whole log anew. Empty lines are skipped, and a last line without a newline still
// counts.
std::vector<std::string> Board::reboot_lines() const {
  std::vector<std::string> out;
  std::string text = read_file(opt_.root + "/var/log/reboot-requests");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    if (nl > pos) out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

void Board::check_reboots() {
  uint64_t now = now_ms();
  if (now < next_reboot_check_) return;
  next_reboot_check_ = now + 200;
  std::vector<std::string> lines = reboot_lines();
  for (size_t i = reboot_seen_; i < lines.size(); ++i) logf("reboot requested: %s", lines[i].c_str());
  // Assigned rather than added to, so the count follows a log that has been shortened and later
  // requests are still noticed.
  reboot_seen_ = lines.size();
}

// A pressed key reads 0 and a released one 1; slot lines return the level last written. An unknown
// id returns what was written to it earlier, or 0xFF.
int Board::read_line(uint32_t id) const {
  auto it = lines_.find(id);
  if (it == lines_.end()) {
    auto o = other_lines_.find(id);
    return o == other_lines_.end() ? 0xFF : o->second;  // nothing stored: the preset stays
  }
  const LineRef &r = it->second;
  if (r.kind == LineKind::Key) return keys_[r.slot].pressed ? 0 : 1;
  const Slot &s = slots_[size_t(r.slot - 1)];
  return r.kind == LineKind::Power ? s.power : r.kind == LineKind::Reset ? s.reset : s.led;
}

// Returns 0 in every case: a write to an unknown id or to a key is logged, but the client sees
// success.
int Board::write_line(uint32_t id, int level) {
  auto it = lines_.find(id);
  if (it == lines_.end()) {
    logf("gpio: write 0x%08x = %d to a line the board does not have", id, level);
    other_lines_[id] = level;
    return 0;
  }
  const LineRef &r = it->second;
  if (r.kind == LineKind::Key) {
    logf("gpio: write 0x%08x = %d to input line %s ignored", id, level, kKeys[r.slot].config_key);
    return 0;
  }
  Slot &s = slots_[size_t(r.slot - 1)];
  if (opt_.verbose)
    logf("slot %d: %s = %d", s.index,
         r.kind == LineKind::Power ? "power" : r.kind == LineKind::Reset ? "reset" : "LED", level);
  if (r.kind == LineKind::Power)
    set_power(s, level);
  else if (r.kind == LineKind::Reset)
    set_reset(s, level);
  else
    s.led = level;
  return 0;
}

// Acts only when the powered state changes, so writing the same level again, or any level to an
// empty slot, does not restart the card.
void Board::set_power(Slot &s, int level) {
  bool was = s.powered();
  s.power = level;
  if (was == s.powered()) return;
  if (s.powered()) {
    s.card->power_on();
  } else {
    s.card->power_off();
    // Both places where old output can wait are emptied: the board's queue of delayed bytes and
    // the terminal's unread input.
    drop_pending(s);
    discard_unread(s);
  }
}

// Acts on edges: low to high sends the answer-to-reset, high to low ends the session. The level is
// stored even without power, so for a card powered on while the line is already high the board
// sends no answer until the line has gone low and high again.
void Board::set_reset(Slot &s, int level) {
  int was = s.reset;
  s.reset = level;
  if (!s.powered()) return;
  if (was == 0 && level != 0) {
    drop_pending(s);
    vsim::Bytes atr = s.card->reset();
    ++s.atr_count;
    logf("slot %d: answer-to-reset %s", s.index, hex_spaced(atr.data(), atr.size()).c_str());
    // Sent directly rather than through queue_emissions(), which is in order because the queue has
    // just been emptied.
    send_card_bytes(s, atr);
  } else if (was != 0 && level == 0) {
    // Held in reset: the card stops and forgets its session.
    s.card->power_off();
    s.card->power_on();
    drop_pending(s);
    discard_unread(s);
  }
}

void Board::on_gpio_client(size_t i) {
  Fd &c = gpio_clients_[i].fd;
  uint8_t req[64];
  ssize_t n = recv(c.get(), req, sizeof req, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    // Closing the descriptor only marks the entry; loop() sees that it is no longer ok and erases
    // it after the pass.
    c.reset();
    return;
  }
  if (n < 0) return;
  uint8_t ans[12] = {};
  int32_t result = 0;
  if (n != 12) {
    result = -EINVAL;
    // Echoes what a request of the wrong size holds after its operation, as far as the answer has
    // room: 10 bytes give 6 and 64 give 8. The client still gets a full-size answer.
    if (n >= 8) memcpy(ans + 4, req + 4, size_t(std::min<ssize_t>(n, 12) - 4));
  } else {
    uint32_t op = get_le32(req);
    uint32_t id = get_le32(req + 4);
    // The id and level are echoed for every operation; a read then replaces byte 8 with the line's
    // level.
    memcpy(ans + 4, req + 4, 8);
    if (op == 0) {
      ans[8] = uint8_t(read_line(id));
    } else if (op == 1) {
      result = write_line(id, req[8]);
    } else {
      result = -EINVAL;
    }
  }
  put_le32(ans, uint32_t(result));
  send(c.get(), ans, sizeof ans, MSG_NOSIGNAL);
}

using Json = nlohmann::ordered_json;

// Compact, keys in the order given; bytes that are not UTF-8 replaced.
std::string dump(const Json &j) {
  // The library's default is to throw on invalid UTF-8, which a path or a reboot log line may
  // contain.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// A value the board does not have is null.
Json text_or_null(const std::string &s) { return s.empty() ? Json(nullptr) : Json(s); }

// Builds the report as one JSON object or as a text table; both read the live state without
// changing it.
std::string Board::status(bool json) {
  std::string out;
  char buf[512];
  if (json) {
    Json j;
    j["root"] = opt_.root;
    j["slots"] = opt_.slots;
    j["syscfgd_pid"] = store_pid_ > 0 ? Json(store_pid_) : Json(nullptr);
    j["store"] = text_or_null(store_file_);
    j["reboot_requests"] = reboot_lines().size();
    // Each array is filled before the next key is added to j. ordered_json keeps its members in a
    // vector, so adding a key can move them and leave an earlier reference dangling.
    Json &keys = j["keys"] = Json::array();
    for (int i = 0; i < 9; ++i)
      keys.push_back({{"name", kKeys[i].name},
                      {"config_key", kKeys[i].config_key},
                      {"id", keys_[i].id},
                      {"pressed", keys_[i].pressed}});
    Json &other = j["other_lines"] = Json::array();
    for (auto &[id, v] : other_lines_) other.push_back({{"id", id}, {"level", v}});
    Json &slots = j["slot"] = Json::array();
    for (const Slot &s : slots_) {
      // An empty slot still has a card object, so its profile is reported too; the "card" field
      // tells whether the card is inserted.
      const vsim::CardProfile &p = s.card->profile();
      slots.push_back({{"slot", s.index},
                       {"pts", s.pts},
                       {"card", s.present},
                       {"iccid", p.iccid},
                       {"imsi", p.imsi},
                       {"algorithm", p.algorithm == vsim::Algorithm::Milenage ? "milenage" : "comp128v1"},
                       {"power_id", s.pwd_id},
                       {"reset_id", s.rst_id},
                       {"led_id", s.led_id},
                       {"power", s.power},
                       {"reset", s.reset},
                       {"led", s.led},
                       {"powered", s.powered()},
                       {"atr_sent", s.powered() && s.card->atr_sent()},
                       {"atr_count", s.atr_count},
                       {"last_command", text_or_null(s.card->last_command())},
                       {"to_card", s.to_card},
                       {"from_card", s.from_card},
                       {"lost", s.lost}});
    }
    return dump(j);
  }
  snprintf(buf, sizeof buf, "board %s: %d slots, syscfgd pid %d, %zu reboot requests\n",
           opt_.root.c_str(), opt_.slots, int(store_pid_), reboot_lines().size());
  out = buf;
  out += "keys:";
  for (int i = 0; i < 9; ++i) {
    snprintf(buf, sizeof buf, " %s=0x%x%s", kKeys[i].name, keys_[i].id, keys_[i].pressed ? "(pressed)" : "");
    out += buf;
  }
  out += "\n";
  for (auto &[id, v] : other_lines_) {
    snprintf(buf, sizeof buf, "unknown line 0x%08x = %d\n", id, v);
    out += buf;
  }
  out += "slot pts           card power reset led atr last command           to card from card\n";
  for (const Slot &s : slots_) {
    snprintf(buf, sizeof buf, "%4d %-13s %-4s %-5s %-5s %-3s %3d %-22s %7llu %9llu\n", s.index,
             s.pts.c_str(), s.present ? "yes" : "no", s.power == 0 ? "on" : "off",
             s.reset ? "high" : "low", s.led ? "on" : "off", s.atr_count,
             s.card->last_command().c_str(), (unsigned long long)s.to_card,
             (unsigned long long)s.from_card);
    out += buf;
  }
  return out;
}

std::string Board::reboots(bool json) {
  std::vector<std::string> lines = reboot_lines();
  std::string out;
  if (json) return dump(Json{{"reboot_requests", lines}});
  for (const std::string &l : lines) out += l + "\n";
  if (lines.empty()) out = "no reboot requests\n";
  return out;
}

// Runs one command and returns the text to send back. ok becomes true for a success and stays
// false for a failure, and on_control_client() passes it on ahead of the answer.
std::string Board::handle_request(const std::vector<std::string> &words, bool json, bool &ok) {
  ok = false;
  auto fail = [&](const std::string &why) {
    return json ? dump(Json{{"ok", false}, {"error", why}}) : "error: " + why + "\n";
  };
  auto done = [&](const std::string &what) {
    ok = true;
    return json ? dump(Json{{"ok", true}}) : what + "\n";
  };
  Command request = parse_command(words);
  // The code below uses w[0] and, for slot and key commands, w[1] without checking the size, so
  // parse_command() has to report a problem when a word is missing.
  if (!request.problem.empty()) return fail(request.problem);
  const std::vector<std::string> &w = request.words;
  const std::string &cmd = w[0];
  if (cmd == "status") {
    ok = true;
    return status(json);
  }
  if (cmd == "reboots") {
    ok = true;
    return reboots(json);
  }
  if (cmd == "stop") {
    bool force = request.has_option;
    std::string held = describe(device_holders(), " still holds", " still hold");
    if (!held.empty() && !force)
      return fail(held + " the board's devices: stop the daemon first, or stop --force");
    // Only sets the flag: the loop ends after this pass, so the client still receives its answer
    // before teardown() closes the sockets.
    stopping_ = true;
    if (held.empty())
      logf("stop requested");
    else
      logf("stop --force requested while %s the board's devices", held.c_str());
    return done("stopping");
  }
  if (cmd == "insert" || cmd == "remove") {
    char *end;
    long n = strtol(w[1].c_str(), &end, 10);
    // A character left after the number rejects input such as "2x", and an empty word converts to
    // 0, which is below the first slot.
    if (*end || n < 1 || n > opt_.slots) return fail("no slot '" + w[1] + "'");
    Slot &s = slots_[size_t(n - 1)];
    bool insert = cmd == "insert";
    if (s.present == insert) return fail("slot " + w[1] + (insert ? " already holds a card" : " is empty"));
    if (insert) {
      s.present = true;
      // The power line may already be low when the card arrives; no pin write will follow to start
      // it, so it is powered on here.
      if (s.powered()) s.card->power_on();
    } else {
      s.card->power_off();
      drop_pending(s);
      s.present = false;
    }
    logf("slot %ld: card %s", n, insert ? "inserted" : "removed");
    return done("slot " + w[1] + (insert ? ": card inserted" : ": card removed"));
  }
  if (cmd == "press" || cmd == "hold" || cmd == "release") {
    int i = key_index(w[1]);
    if (i < 0) return fail("no key '" + w[1] + "' (up, down, left, right, 1, 2, 3, 4, enter)");
    Key &k = keys_[i];
    if (cmd == "release") {
      k.pressed = false;
      k.release_at = 0;
      return done(std::string("key ") + kKeys[i].name + " released");
    }
    // 0 stands for a hold and leaves release_at at 0. A plain press lasts 100 ms, and an option
    // may set 1 to 3600000 ms, which is one hour at most.
    long ms = 0;
    if (cmd == "press") {
      ms = 100;
      if (request.has_option) {
        const std::string &v = request.option_value;
        char *end;
        ms = strtol(v.c_str(), &end, 10);
        if (v.empty() || *end || ms < 1 || ms > 3600000) return fail("bad duration '" + v + "'");
      }
    }
    // Pressing a key that is already down replaces its release time, so a press can end a hold and
    // a hold can cancel a timed release.
    k.pressed = true;
    k.release_at = ms ? now_ms() + uint64_t(ms) : 0;
    logf("key %s %s", kKeys[i].name, ms ? ("pressed for " + std::to_string(ms) + " ms").c_str() : "held");
    return done(std::string("key ") + kKeys[i].name + (ms ? " pressed" : " held"));
  }
  return fail("unknown command '" + cmd + "'");
}

void Board::on_control_client(int fd) {
  // One request, one answer: "json|text WORD...".
  pollfd p = {fd, POLLIN, 0};
  // The loop stands still while this waits, so a client that connects and sends nothing is dropped
  // after a second.
  if (poll(&p, 1, 1000) <= 0) return;
  char buf[1024];
  ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return;
  std::vector<std::string> words;
  std::string_view rest(buf, size_t(n));
  // Splits at spaces and drops empty pieces, so repeated spaces do no harm: "json press  up" gives
  // json, press and up.
  while (!rest.empty()) {
    size_t sp = rest.find(' ');
    if (sp != 0) words.emplace_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  // The first word selects the format and is then removed; anything other than "json" means text.
  bool json = !words.empty() && words[0] == "json";
  if (!words.empty()) words.erase(words.begin());
  bool ok;
  std::string answer = handle_request(words, json, ok);
  // The first byte carries the result, '0' for success and '1' for failure, and control() turns it
  // into the exit status.
  answer.insert(answer.begin(), ok ? '0' : '1');
  send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

}  // namespace

// Blocks until the board stops and returns the process's exit status.
int serve(const BoardOptions &opt) {
  Board b(opt);
  return b.run();
}

// Reports a failure where the caller expects it, as JSON on stdout or as text on stderr, and hands
// the status back so that it can be returned in the same statement.
int refuse(bool json, int status, const std::string &why) {
  if (json)
    fputs(dump(Json{{"ok", false}, {"error", why}}).c_str(), stdout);
  else
    fprintf(stderr, "tav_board: %s\n", why.c_str());
  return status;
}

namespace {

// One request to the board under root: false when none answered.
bool ask(const std::string &root, const std::string &msg, int timeout_ms, std::string *answer) {
  sockaddr_un sa;
  Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fill_unix(sa, control_socket_path(root)) || !fd.ok() ||
      connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
    return false;
  if (send(fd.get(), msg.data(), msg.size(), MSG_NOSIGNAL) < 0) return false;
  // A message on this kind of socket is cut to the size of the buffer, and the rest is lost, so
  // the buffer of 1 MiB is far larger than a usual answer.
  std::vector<char> buf(1 << 20);
  pollfd p = {fd.get(), POLLIN, 0};
  ssize_t n = poll(&p, 1, timeout_ms) > 0 ? recv(fd.get(), buf.data(), buf.size(), 0) : -1;
  if (n <= 0) return false;
  answer->assign(buf.data(), size_t(n));
  return true;
}

}  // namespace

// Waits until the board answers and, if asked, until a daemon reads the FIFO. Returns 0 when
// ready, 2 when no board answered and 1 when the daemon did not appear.
int wait_ready(const std::string &root, bool daemon, bool json) {
  constexpr uint64_t kWaitMs = 20000;
  // One deadline covers both waits: if the board needs 15 of the 20 seconds, the daemon has 5
  // left.
  const uint64_t until = now_ms() + kWaitMs;
  const std::string within = " within " + std::to_string(kWaitMs / 1000) + " s";
  std::string answer;
  while (!ask(root, "text reboots", 1000, &answer)) {
    if (now_ms() >= until) return refuse(json, 2, "no board answered under " + root + within);
    usleep(20000);
  }
  // A daemon reads its control pipe once it has set up every channel; an
  // open for writing without a reader fails at once, and one without a
  // write leaves the daemon's reading as it was.
  const std::string fifo = root + "/etc/ipin";
  while (daemon && !Fd(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC))) {
    if (now_ms() >= until) return refuse(json, 1, "no daemon reads etc/ipin" + within);
    usleep(20000);
  }
  if (json) puts("{\"ok\":true}");
  return 0;
}

// Sends one command, prints the answer and returns 0 or 1 as the board decided, or 2 when the
// board could not be reached or did not answer.
int control(const std::string &root, const std::vector<std::string> &request, bool json) {
  std::string sock = control_socket_path(root);
  sockaddr_un sa;
  Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fill_unix(sa, sock) || !fd.ok() ||
      connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
    return refuse(json, 2, "no board runs under " + root + " (" + sock + ": " + strerror(errno) + ")");
  std::string msg = json ? "json" : "text";
  // The board splits the message at spaces again, so a word that contains one would arrive as two.
  for (const std::string &w : request) msg += " " + w;
  if (send(fd.get(), msg.data(), msg.size(), MSG_NOSIGNAL) < 0)
    return refuse(json, 2, std::string("send: ") + strerror(errno));
  std::vector<char> buf(1 << 20);
  pollfd p = {fd.get(), POLLIN, 0};
  ssize_t n = poll(&p, 1, 5000) > 0 ? recv(fd.get(), buf.data(), buf.size(), 0) : -1;
  if (n <= 0) return refuse(json, 2, "the board did not answer");
  // Leaves out the leading status byte. n is at least 1 here, so the length cannot wrap, and an
  // answer of that byte alone prints nothing.
  fwrite(buf.data() + 1, 1, size_t(n - 1), stdout);
  return buf[0] == '0' ? 0 : 1;
}

}  // namespace tav_board
