// Client of the board's configuration store: one request datagram and one
// reply datagram per operation, falling back to the process environment
// while the store cannot be reached.
#include "runtime/syscfg.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/paths.h"

int syscfg_reply_timeout_ms = 1000;
int syscfg_silent_wait_ms = 50;

namespace {

int client_fd = -1;
unsigned client_opens = 0;  // client sockets opened so far
// A store that let a request go unanswered is given only a short wait per
// request until it answers again: every operation would otherwise hold the
// whole loop up for the full reply limit, for as long as it stays silent.
bool store_silent = false;
char reply_buf[512];
// Status writes sent with syscfg_post whose replies are still to be read, in
// order, ahead of any other reply; and the receive limit set on the socket.
int posted = 0;
int applied_timeout_ms = -1;
// Posted writes in flight at most: the socket's receive queue holds their
// replies meanwhile, far below its limit.
constexpr int MAX_POSTED = 32;

// The store's address: one spelling of its path (absolute, folder
// resolved, no doubled slashes), zero-filled to the end of the path field,
// formed once each time the client socket is opened. Passed with the full
// structure length the kernel reads the path up to its first zero byte.
// False when the path does not fit.
bool server_address(sockaddr_un *addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  char path[sizeof addr->sun_path + 1];
  int len = platform_canonical(platform_path(PlatformPath::SyscfgServer), path, sizeof path);
  if (len <= 0 || static_cast<size_t>(len) > sizeof addr->sun_path) return false;
  memcpy(addr->sun_path, path, static_cast<size_t>(len));
  return true;
}

// The store hands the daemon its server and keys: only a store of root's
// or of our own user is believed. The last owner or sender refused, so that
// each is told once.
long refused_owner = -1;
long refused_sender = -1;

bool trusted_uid(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Whether the socket at the store's path belongs to a trusted user; a
// refusal is told once per owner.
bool trusted_socket(const sockaddr_un &server) {
  struct stat st;
  if (lstat(server.sun_path, &st) != 0) return true;  // the connect fails on its own
  if (trusted_uid(st.st_uid)) return true;
  if (refused_owner != static_cast<long>(st.st_uid)) {
    refused_owner = static_cast<long>(st.st_uid);
    LOG_MSG("store socket %s is owned by uid %u, not by root or uid %u: not used", server.sun_path,
            static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
  }
  return false;
}

// Whether the datagram just received came from a trusted user (the kernel's
// word, SO_PASSCRED); a refusal is told once per sender.
bool trusted_sender(msghdr *msg) {
  for (cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
    ucred cred;
    memcpy(&cred, CMSG_DATA(c), sizeof cred);
    if (trusted_uid(cred.uid)) return true;
    if (refused_sender != static_cast<long>(cred.uid)) {
      refused_sender = static_cast<long>(cred.uid);
      LOG_MSG("store reply from uid %u (pid %d), not from root or uid %u: dropped",
              static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid),
              static_cast<unsigned>(geteuid()));
    }
    return false;
  }
  LOG_MSG("store reply without its sender's credentials: dropped");
  return false;
}

int open_client() {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    char line[160];
    int n = snprintf(line, sizeof line, "unix_bind(): %s\n", strerror(errno));
    if (n > 0) {
      ssize_t ignored = write(2, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
      (void)ignored;
    }
    return -1;
  }
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Abstract name: a zero byte, the text, zero bytes to the end of the field.
  snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, ".syscfg-client-%d",
           static_cast<int>(getpid()));
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // Connected to the store's socket itself, not to a spelling of its path:
  // the kernel then takes datagrams from that socket only, whatever name it
  // was bound under, and refuses anyone else who found our name. No store
  // listening: the request fails as a failed send does.
  sockaddr_un server;
  int on = 1;
  if (!server_address(&server) || !trusted_socket(server) ||
      setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) {
    close(fd);
    return -1;
  }
  // A store that stopped reading must not block the daemon in sendto
  // either: a send that cannot go out within the reply limit fails.
  timeval tv;
  tv.tv_sec = syscfg_reply_timeout_ms / 1000;
  tv.tv_usec = (syscfg_reply_timeout_ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  applied_timeout_ms = -1;
  client_opens++;
  return fd;
}

// The wait for a reply is the socket's own receive limit: one receive per
// reply, set again only when the limit was changed.
void apply_reply_timeout(int wait_ms) {
  if (applied_timeout_ms == wait_ms) return;
  timeval tv;
  tv.tv_sec = wait_ms / 1000;
  tv.tv_usec = (wait_ms % 1000) * 1000;
  setsockopt(client_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  applied_timeout_ms = wait_ms;
}

// Reads the replies of posted writes until at most keep are left. Their
// callers take no result, so a refusal changes nothing; a failed receive
// closes the socket, as for any exchange, and the rest are gone with it.
void collect_posted(int keep) {
  while (posted > keep && client_fd >= 0) {
    posted--;
    syscfg_recv(sizeof reply_buf);
  }
}

}  // namespace

void syscfg_close() {
  if (client_fd >= 0) close(client_fd);
  client_fd = -1;
  posted = 0;
}

void syscfg_forget_silence() { store_silent = false; }

int syscfg_send(const void *data, size_t len) {
  // A store that restarted has a new socket: the connection to the old one
  // is refused, and one fresh connection is tried.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool fresh = client_fd < 0;
    if (fresh) {
      client_fd = open_client();
      if (client_fd < 0) return -1;
    }
    // No reply is left behind for this request to take for its own: every
    // reply is read, and a receive that gives up closes the socket.
    ssize_t n;
    do {
      n = send(client_fd, data, len, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return static_cast<int>(n);
    bool gone = errno == ECONNREFUSED || errno == ENOTCONN || errno == ECONNRESET;
    syscfg_close();
    if (fresh || !gone) break;
  }
  return -1;
}

int syscfg_recv(size_t max) {
  if (client_fd < 0) return -1;
  if (max > sizeof reply_buf) max = sizeof reply_buf;
  int wait_ms = syscfg_reply_timeout_ms;
  if (store_silent && syscfg_silent_wait_ms < wait_ms) wait_ms = syscfg_silent_wait_ms;
  // A limit of 0 on the socket would mean none: no wait is a plain look.
  if (wait_ms > 0) apply_reply_timeout(wait_ms);
  memset(reply_buf, 0, max);
  iovec iov = {reply_buf, max};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    n = recvmsg(client_fd, &msg, wait_ms > 0 ? 0 : MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && !trusted_sender(&msg)) {
    // Not the store's word: taken as no reply, on a socket made afresh.
    memset(reply_buf, 0, max);
    syscfg_close();
    return 0;
  }
  if (n >= 0) {
    store_silent = false;
    return static_cast<int>(n);
  }
  // No reply within the limit (EAGAIN), or the socket failed.
  if (errno == EAGAIN || errno == EWOULDBLOCK) store_silent = true;
  memset(reply_buf, 0, max);
  syscfg_close();
  return 0;
}

namespace {

// Sends a request before the posted writes' replies ahead of its own are
// read. On the connection to a store that has since restarted the send is
// refused, and the fresh connection drops the replies that went with the
// old store: none is waited for. The send's result.
int send_request(const void *data, size_t len, int keep_posted) {
  int n = syscfg_send(data, len);
  if (n >= 0) collect_posted(keep_posted);
  return n;
}

// Sends the get of key: the send's result.
int send_get(const char *key) {
  char request[34];  // "?" and at most 32 key characters
  int len = snprintf(request, sizeof request, "?%s", key);
  if (len >= static_cast<int>(sizeof request)) len = sizeof request - 1;
  return send_request(request, static_cast<size_t>(len), 0);
}

// The value a get's reply carries, or nullptr.
const char *receive_value() {
  int n = syscfg_recv(sizeof reply_buf - 1);
  if (n < 0 || reply_buf[0] != '>') return nullptr;
  reply_buf[n] = '\0';
  return reply_buf + 1;
}

}  // namespace

const char *syscfg_get(const char *key) {
  if (send_get(key) < 0) return getenv(key);
  return receive_value();
}

void syscfg_get_each(const char *const *keys, int n, void (*take)(void *, int, const char *),
                     void *context) {
  int sent = 0;
  if (n > 0 && send_get(keys[0]) >= 0 && client_fd >= 0) {
    sent = 1;
    unsigned opens = client_opens;
    while (sent < n && send_get(keys[sent]) >= 0 && client_opens == opens) sent++;
    // A send that needed a new socket left the replies of those before it
    // on the old one.
    if (client_opens != opens) syscfg_close();
  }
  // The store answers in order. Once an exchange failed (the socket is then
  // closed and the replies still to come are gone) the rest are asked for
  // one by one, as syscfg_get does.
  int i = 0;
  for (; i < sent && client_fd >= 0; i++) take(context, i, receive_value());
  for (; i < n; i++) take(context, i, syscfg_get(keys[i]));
}

const char *syscfg_getf(const char *fmt, ...) {
  char key[255];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(key, sizeof key, fmt, ap);
  va_end(ap);
  return syscfg_get(key);
}

int syscfg_set(const char *key, const char *value) {
  // Built aside first: key or value may be a text syscfg_get returned,
  // which lies in the reply buffer itself.
  char request[sizeof reply_buf];
  int len = snprintf(request, sizeof request, "%s=%s", key, value);
  if (len < 0) return -1;
  if (len >= static_cast<int>(sizeof request)) len = sizeof request - 1;
  if (send_request(request, static_cast<size_t>(len), 0) < 0) return setenv(key, value, 1);
  syscfg_recv(sizeof reply_buf);
  return strncmp(reply_buf, "!OK", 3) == 0 ? 0 : -1;
}

int syscfg_post(const char *key, const char *value) {
  char request[sizeof reply_buf];
  int len = snprintf(request, sizeof request, "%s=%s", key, value);
  if (len < 0) return -1;
  if (len >= static_cast<int>(sizeof request)) len = sizeof request - 1;
  if (send_request(request, static_cast<size_t>(len), MAX_POSTED - 1) < 0)
    return setenv(key, value, 1);
  if (client_fd >= 0) posted++;  // else a failed receive took its reply away with the socket
  return 0;
}
