// The store server as syscfgd runs it, on a store file and a defaults file
// taken from the input, in a folder of its own (a second server on its
// store or its socket refused): each request a real datagram to its real
// socket from one of three senders (one that waits for the answer, one
// without an address, one gone before it is answered), taken and answered
// by the server's own receive; between requests, sometimes the burst's
// sync, for a while a folder where the file's rewrite would go, and for a
// request a disk with only a few bytes left (a change that does not fit
// must be refused and leave nothing of itself). What must hold: the waiting
// sender gets exactly the answer the store's protocol gives that request
// against a model of the values (the others get nothing, and their changes
// count all the same), the store file read back at every step holds the
// model's values (after a sync, one line per key in key order), and a
// server started again on the same files serves the same values.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/fd.h"
#include "tools/syscfg/server.h"
#include "tools/syscfg/store.h"

using namespace syscfg;
using tools::Fd;

namespace {

// Only this much of an input is read: the values then stay few enough that
// the answers of a %list fit the waiting sender's queue.
constexpr size_t INPUT_MAX = 8192;

// What failed is named, for the reproducer's run.
#define check(ok) check_at(ok, __LINE__)
void check_at(bool ok, int line) {
  if (ok) return;
  fprintf(stderr, "fuzz_store_server.cc:%d: check failed\n", line);
  abort();
}

void remove_folder(const std::string &dir) {
  for (const char *name : {"store", "store2", "defaults", "server", "waiting", "gone"})
    unlink((dir + "/" + name).c_str());
  rmdir((dir + "/store.tmp").c_str());
  rmdir(dir.c_str());
}

// A folder in memory where there is one (every change of the store syncs),
// named after the process. libFuzzer may end without the exit hooks, so a
// run first removes the folders of runs that are gone.
const std::string &folder() {
  static const std::string *dir = [] {
    struct stat st;
    std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    const std::string prefix = "tav_fuzz_store_";
    if (DIR *d = opendir(base.c_str())) {
      while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind(prefix, 0) != 0) continue;
        long pid = strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
          remove_folder(base + "/" + name);
      }
      closedir(d);
    }
    auto *made = new std::string(base + "/" + prefix + std::to_string(getpid()));
    remove_folder(*made);
    check(mkdir(made->c_str(), 0700) == 0);
    signal(SIGXFSZ, SIG_IGN);  // a write past the file size limit fails instead
    atexit([] { remove_folder(folder()); });
    return made;
  }();
  return *dir;
}

std::string path(const char *name) { return folder() + "/" + name; }

sockaddr_un address(const std::string &p) {
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  check(p.size() < sizeof a.sun_path);
  memcpy(a.sun_path, p.data(), p.size());
  return a;
}

Fd client(const char *name) {
  Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  check(fd.ok());
  if (name != nullptr) {
    std::string p = path(name);
    unlink(p.c_str());
    sockaddr_un a = address(p);
    check(bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
  }
  return fd;
}

void send_to_server(const Fd &from, std::string_view datagram) {
  sockaddr_un to = address(path("server"));
  check(sendto(from.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to) == static_cast<ssize_t>(datagram.size()));
}

std::vector<std::string> answers(const Fd &fd) {
  std::vector<std::string> out;
  char buf[8192];
  for (;;) {
    ssize_t n = recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) break;
    check(static_cast<size_t>(n) <= sizeof buf);
    out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string read_file(const std::string &p) {
  std::string text;
  Fd fd(open(p.c_str(), O_RDONLY | O_CLOEXEC));
  check(fd.ok());
  char buf[8192];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

void write_file(const std::string &p, std::string_view text) {
  Fd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  check(fd.ok() && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()));
}

// The file as the server reads it: a later line of a key wins.
Values file_values() {
  Values v;
  parse_values(read_file(path("store")), &v, false, nullptr);
  return v;
}

// The answer the store's protocol gives one request; changes the model
// (*changed set when it did). An empty vector for %list: its answers are
// checked apart.
// What the store's folder lets the server write for one request.
struct Disk {
  bool blocked = false;     // a folder stands where the file is written anew
  size_t limit = SIZE_MAX;  // no file grows past this many bytes (a full disk)
  size_t file_size = 0;     // the store file's, before the request
  bool line_open = false;   // its last line lacks its newline
};

std::vector<std::string> expected(std::string_view d, Values *model, const Disk &disk, bool *list,
                                  bool *changed) {
  auto error = [](std::string_view why) {
    return std::vector<std::string>{"!ERR " + std::string(why)};
  };
  *list = false;
  if (d.size() > MAX_REQUEST) return error("request too long");
  if (d.empty()) return error("empty request");
  if (d == "%list") {
    *list = true;
    return {};
  }
  bool unset = d.rfind("%unset ", 0) == 0;
  if (unset || d[0] == '?') {
    std::string key(d.substr(unset ? 7 : 1));
    if (std::string_view why = key_problem(key); !why.empty()) return error(why);
    auto it = model->find(key);
    if (it == model->end()) return {"!ERR no such key"};
    if (!unset) return {">" + it->second};
    // An unset is the whole file written anew.
    Values after = *model;
    after.erase(key);
    if (disk.blocked || format_values(after).size() > disk.limit)
      return error("cannot write the store");
    model->erase(it);
    *changed = true;
    return {"!OK"};
  }
  size_t eq = d.find('=');
  if (eq == std::string_view::npos) return error("malformed request");
  std::string key(d.substr(0, eq)), value(d.substr(eq + 1));
  if (std::string_view why = key_problem(key); !why.empty()) return error(why);
  if (std::string_view why = value_problem(value); !why.empty()) return error(why);
  auto it = model->find(key);
  if (it != model->end() && it->second == value) return {"!OK"};
  // A change is one line appended.
  if (disk.file_size + append_text(key, value, disk.file_size, disk.line_open).size() > disk.limit)
    return error("cannot write the store");
  (*model)[key] = value;
  *changed = true;
  return {"!OK"};
}

// Whole lines of the values in key order, each datagram within its size
// (or one line), then the count.
void check_list(const std::vector<std::string> &got, const Values &model) {
  check(!got.empty() && got.back() == "%end " + std::to_string(model.size()) + "\n");
  std::string lines;
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    const std::string &chunk = got[i];
    check(!chunk.empty() && chunk.back() == '\n');
    check(chunk.size() <= LIST_CHUNK || chunk.find('\n') == chunk.size() - 1);
    lines += chunk;
  }
  check(lines == format_values(model));
}

ServerOptions options(bool defaults) {
  return ServerOptions{path("server"), path("store"), defaults ? path("defaults") : std::string()};
}

}  // namespace

// libFuzzer's own flags, before it reads them: the server writes a line on
// standard error for most inputs (a refused second server, a stale socket,
// a file it cannot write), which is sent nowhere (libFuzzer keeps its own
// output and the sanitizers' reports).
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  static std::vector<char *> args;
  args.assign(*argv, *argv + *argc);
  static char quiet[] = "-close_fd_mask=2";
  args.insert(args.begin() + 1, quiet);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size < INPUT_MAX ? size : INPUT_MAX);
  // First a byte of flags (bit 0: a store file, bit 1: a defaults file),
  // then each file with a 2-byte length; then requests, each a byte (bits
  // 0-1: the sender, bit 2: a sync after it, bit 3: the file's rewrite
  // blocked from now on, or no longer, bit 4: a full disk for this request,
  // bits 5-7: how many times 8 bytes are left on it) and a 2-byte length.
  uint8_t flags = in.byte();
  size_t n;
  const uint8_t *p = in.take(in.u16() & 4095, &n);
  std::string_view store_text(reinterpret_cast<const char *>(p), n);
  p = in.take(in.u16() & 4095, &n);
  std::string_view defaults_text(reinterpret_cast<const char *>(p), n);
  bool defaults = flags & 2;

  unlink(path("store").c_str());
  unlink(path("server").c_str());
  Values model;
  if (flags & 1) {
    write_file(path("store"), store_text);
    parse_values(store_text, &model, false, nullptr);
  }
  if (defaults) {
    write_file(path("defaults"), defaults_text);
    parse_values(defaults_text, &model, true, nullptr);
  }

  Fd waiting = client("waiting");
  Fd unnamed = client(nullptr);
  {
    Server server(options(defaults));
    check(server.load_and_bind());
    check(file_values() == model);
    // While it serves, nobody else may take its store or its socket.
    Server same_store(ServerOptions{path("server2"), path("store"), std::string()});
    check(!same_store.load_and_bind());
    Server same_socket(ServerOptions{path("server"), path("store2"), std::string()});
    check(!same_socket.load_and_bind());
    bool changed = false;
    bool blocked = false;  // a folder where the file is written anew
    while (!in.empty()) {
      uint8_t op = in.byte();
      p = in.take(in.u16() % (MAX_REQUEST + 64), &n);
      std::string_view request(reinterpret_cast<const char *>(p), n);
      int sender = (op & 3) % 3;  // 0 the waiting one, 1 the unnamed, 2 the gone
      if (op & 8) {
        blocked = !blocked;
        check((blocked ? mkdir(path("store.tmp").c_str(), 0755)
                       : rmdir(path("store.tmp").c_str())) == 0);
      }
      if (sender == 2) {
        Fd gone = client("gone");
        send_to_server(gone, request);
      } else {
        send_to_server(sender == 1 ? unnamed : waiting, request);
      }
      Disk disk;
      disk.blocked = blocked;
      std::string before = read_file(path("store"));
      disk.file_size = before.size();
      disk.line_open = !before.empty() && before.back() != '\n';
      // For this request, maybe a disk with only a few bytes left.
      if (op & 16) disk.limit = disk.file_size + (op >> 5) * 8;
      rlimit unlimited;
      check(getrlimit(RLIMIT_FSIZE, &unlimited) == 0);
      rlimit full = {static_cast<rlim_t>(disk.limit), unlimited.rlim_max};
      if (op & 16) check(setrlimit(RLIMIT_FSIZE, &full) == 0);
      bool received = server.receive();
      if (op & 16) check(setrlimit(RLIMIT_FSIZE, &unlimited) == 0);
      check(received && !server.receive());
      bool list;
      std::vector<std::string> want = expected(request, &model, disk, &list, &changed);
      std::vector<std::string> got = answers(waiting);
      if (sender != 0) {
        check(got.empty());
      } else if (list) {
        check_list(got, model);
      } else {
        check(got == want);
      }
      check(file_values() == model);
      // A file nothing has changed since it was read is left as it was.
      if (op & 4) {
        server.sync();
        if (changed && !blocked) check(read_file(path("store")) == format_values(model));
      }
    }
    if (blocked) check(rmdir(path("store.tmp").c_str()) == 0);
  }
  // Started again on the same files (the socket left behind replaced): the
  // defaults fill what is missing.
  if (defaults) parse_values(defaults_text, &model, true, nullptr);
  {
    Server server(options(defaults));
    check(server.load_and_bind());
    send_to_server(waiting, "%list");
    check(server.receive());
    check_list(answers(waiting), model);
  }
  unlink(path("server").c_str());
  return 0;
}
