// The daemon's store client against a store that answers anything: the
// reply datagrams (any bytes, any length, replies from a stranger first)
// read by get, formatted get and set.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/paths.h"
#include "runtime/syscfg.h"

namespace {

// The store's socket at its path under the platform root, served by a
// thread: each request is answered with the reply the input gave.
class FakeStore {
 public:
  FakeStore() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    stranger_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    const char *path = platform_path(PlatformPath::SyscfgServer);
    std::string dir(path, strrchr(path, '/') - path);
    mkdir(dir.c_str(), 0755);
    unlink(path);
    strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) abort();
    thread_ = std::thread([this] { serve(); });
    thread_.detach();  // lives as long as the process
  }
  void set_reply(std::vector<uint8_t> reply, std::vector<uint8_t> before) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(reply);
    before_ = std::move(before);
  }

 private:
  void serve() {
    for (;;) {
      char req[1024];
      sockaddr_un from = {};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (n < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (!before_.empty())
        sendto(stranger_, before_.data(), before_.size(), 0, reinterpret_cast<sockaddr *>(&from),
               len);
      sendto(fd_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
  }

  int fd_ = -1, stranger_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<uint8_t> reply_, before_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::daemon_env();
  syscfg_reply_timeout_ms = 1000;
  static FakeStore *store = new FakeStore;
  fuzz::Input in(data, size);
  uint8_t op = in.byte();
  size_t n;
  const uint8_t *p = in.take(in.byte() & 0x3F, &n);
  std::vector<uint8_t> before(p, p + n);
  p = in.take(in.left(), &n);
  store->set_reply(std::vector<uint8_t>(p, p + n), before);
  size_t seen = 0;
  switch (op % 3) {
    case 0:
      if (const char *v = syscfg_get("SIM_ONLINE1")) seen = strlen(v);
      break;
    case 1:
      if (const char *v = syscfg_getf("SIM_LED%d_%s", op, "STATE")) seen = strlen(v);
      break;
    case 2: {
      // A value that came from the reply buffer itself, as callers may pass.
      const char *v = syscfg_get("K");
      seen = static_cast<size_t>(syscfg_set("SIM_ONLINE1", v != nullptr ? v : "1"));
      break;
    }
  }
  return seen == 12345 ? 0 : 0;
}
