#include "tools/board/client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "tools/board/json.h"
#include "tools/board/layout.h"
#include "tools/board/log.h"
#include "tools/board/sockets.h"
#include "tools/fd.h"

namespace tav_board {

using tools::Fd;

namespace {

// Sends msg over fd and takes the one answer; false when none came in time.
bool exchange(const Fd &fd, const std::string &msg, int timeout_ms, std::string *answer) {
  if (send(fd.get(), msg.data(), msg.size(), MSG_NOSIGNAL) < 0) return false;
  std::vector<char> buf(1 << 20);
  pollfd p = {fd.get(), POLLIN, 0};
  ssize_t n = poll(&p, 1, timeout_ms) > 0 ? recv(fd.get(), buf.data(), buf.size(), 0) : -1;
  if (n <= 0) return false;
  answer->assign(buf.data(), size_t(n));
  return true;
}

}  // namespace

int refuse(bool json, int status, const std::string &why) {
  if (json)
    fputs(dump(Json{{"ok", false}, {"error", why}}).c_str(), stdout);
  else
    fprintf(stderr, "tav_board: %s\n", why.c_str());
  return status;
}

int control(const std::string &root, const std::vector<std::string> &request, bool json) {
  std::string sock = control_socket_path(root);
  Fd fd = connect_seqpacket(sock);
  if (!fd)
    return refuse(json, 2,
                  "no board runs under " + root + " (" + sock + ": " + strerror(errno) + ")");
  std::string msg = json ? "json" : "text";
  for (const std::string &w : request) msg += " " + w;
  std::string answer;
  if (!exchange(fd, msg, 5000, &answer)) return refuse(json, 2, "the board did not answer");
  fwrite(answer.data() + 1, 1, answer.size() - 1, stdout);
  return answer[0] == '0' ? 0 : 1;
}

int wait_ready(const std::string &root, bool daemon, bool json) {
  constexpr uint64_t WAIT_MS = 20000;
  const uint64_t until = now_ms() + WAIT_MS;
  const std::string within = " within " + std::to_string(WAIT_MS / 1000) + " s";
  for (std::string answer;;) {
    Fd fd = connect_seqpacket(control_socket_path(root));
    if (fd && exchange(fd, "text reboots", 1000, &answer)) break;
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
  if (json) fputs(dump(Json{{"ok", true}}).c_str(), stdout);
  return 0;
}

// An echo into a pipe nobody reads would block for ever: the pipe is opened
// without waiting, and a missing reader is said.
int write_fifo(const std::string &root, const std::vector<std::string> &lines, bool json) {
  std::string path = root + "/etc/ipin";
  std::string text;
  for (const std::string &l : lines) {
    if (l.find('\n') != std::string::npos) return refuse(json, 2, "fifo: a line holds a newline");
    text += l + "\n";
  }
  Fd fd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (err == ENXIO) return refuse(json, 1, "no daemon reads etc/ipin (" + path + ")");
    return refuse(json, err == ENOENT ? 2 : 1,
                  "cannot open " + path + ": " + strerror(err) +
                      (err == ENOENT ? " (no board serves this root)" : ""));
  }
  for (size_t off = 0; off < text.size();) {
    ssize_t n = write(fd.get(), text.data() + off, text.size() - off);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    pollfd p = {fd.get(), POLLOUT, 0};
    if (n < 0 && errno == EAGAIN && poll(&p, 1, 2000) > 0) continue;
    return refuse(json, 1,
                  "writing " + path + ": " +
                      (n < 0 && errno != EAGAIN ? strerror(errno) : "the daemon does not read it"));
  }
  if (json) fputs(dump(Json{{"ok", true}}).c_str(), stdout);
  return 0;
}

}  // namespace tav_board
