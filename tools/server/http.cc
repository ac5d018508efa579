#include "tools/server/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "tools/options.h"
#include "tools/server/server.h"

namespace tav {

namespace {

// A request body larger than this is refused: the API takes small objects.
constexpr size_t MAX_BODY = 1 << 20;
// An event stream whose reader falls this far behind is dropped, and the
// one furthest behind when all of them hold more than the total: 50 readers
// that never read hold no more than this in the server.
constexpr size_t MAX_STREAM_BACKLOG = 64 << 10;
constexpr size_t MAX_STREAMS_BACKLOG = 2 << 20;
// A comment line this often keeps idle streams open through proxies and
// lets a closed one be noticed.
constexpr int64_t HEARTBEAT_MS = 15000;
// A connection that sends or takes nothing this long is closed (a client
// that sends half a header, for one); an event stream's heartbeat keeps it
// open.
constexpr unsigned CONNECTION_TIMEOUT_S = 30;
// Connections from one address, and in all: well below the descriptors the
// process may open, so that no client can take them all.
constexpr unsigned PER_ADDRESS_CONNECTIONS = 64;
constexpr unsigned MIN_CONNECTIONS = 16, MAX_CONNECTIONS = 1024;

// A quarter of the descriptors the process may open, within bounds.
unsigned connection_limit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return MAX_CONNECTIONS;
  return static_cast<unsigned>(
      std::clamp<rlim_t>(rl.rlim_cur / 4, MIN_CONNECTIONS, MAX_CONNECTIONS));
}

// The library is run at least this often, for its own time limits.
constexpr int64_t MAX_IDLE_MS = 1000;

// The API's error shape, for the answers this layer gives by itself.
HttpResponse error_body(int status, const char *why) {
  return HttpResponse{status, nlohmann::json{{"error", why}}.dump()};
}

}  // namespace

// Lives from the first on_access call until on_completed, which for an event stream means as long
// as the stream is open.
struct HttpServer::Request {
  uint64_t id = 0;
  MHD_Connection *conn = nullptr;
  HttpRequest req;
  bool too_big = false;
  bool dispatched = false;
  bool suspended = false;
  bool ready = false;
  HttpResponse resp;
};

// Belongs to the library's response once that exists and is deleted in stream_free; streams_ only
// lists it.
struct HttpServer::Stream {
  uint64_t id = 0;
  HttpServer *server = nullptr;
  MHD_Connection *conn = nullptr;
  std::string out;
  bool suspended = false;
  bool closing = false;
};

HttpServer::HttpServer(Loop &loop, Handler handler)
    : loop_(loop), handler_(std::move(handler)), events_(wall_ms()) {}

HttpServer::~HttpServer() {
  if (timer_) loop_.cancel(timer_);
  if (heartbeat_) loop_.cancel(heartbeat_);
  if (!daemon_) return;
  loop_.unwatch(epoll_fd_);
  // Suspended connections must be resumed before the library stops.
  for (auto &[id, s] : streams_) {
    s->closing = true;
    // Keeps stream_free from erasing entries of streams_ from here on.
    s->server = nullptr;
    if (s->suspended) MHD_resume_connection(s->conn);
  }
  for (auto &[id, r] : requests_) {
    // A request that became an event stream is not marked suspended here, so its connection is not
    // resumed twice.
    if (r->suspended) {
      r->suspended = false;
      r->ready = true;
      r->resp = error_body(503, "server stopping");
      MHD_resume_connection(r->conn);
    }
  }
  // Gives the resumed connections a turn to send their last answers before the daemon stops.
  MHD_run(daemon_);
  MHD_stop_daemon(daemon_);
  for (auto &[id, r] : requests_) delete r;
}

bool HttpServer::start(const std::string &address, std::string *error) {
  size_t colon = address.rfind(':');
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  std::optional<int64_t> port_number = tools::number(port, 0, 65535);
  if (!port_number || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    *error = "--http needs ADDR:PORT with an IPv4 address, not " + address;
    return false;
  }
  const uint16_t p = static_cast<uint16_t>(*port_number);
  addr.sin_port = htons(p);
  // One option a line, so that each setting stays a line of its own.
  std::vector<MHD_OptionItem> opts = {
      {MHD_OPTION_SOCK_ADDR, 0, &addr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&HttpServer::on_completed), this},
      {MHD_OPTION_CONNECTION_TIMEOUT, CONNECTION_TIMEOUT_S, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, PER_ADDRESS_CONNECTIONS, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, connection_limit(), nullptr},
  };
  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  if (!tls_cert_.empty()) {
    flags |= MHD_USE_TLS;
    opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(tls_cert_.c_str())});
    opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(tls_key_.c_str())});
  }
  opts.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_ =
      MHD_start_daemon(flags, static_cast<uint16_t>(p), nullptr, nullptr, &HttpServer::on_access,
                       this, MHD_OPTION_ARRAY, opts.data(), MHD_OPTION_END);
  if (!daemon_) {
    // One listener per address: a second server is refused, not given half
    // of the requests. Whether the address is taken, a bind of our own tells.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool taken = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 &&
                 errno == EADDRINUSE;
    if (fd >= 0) close(fd);
    *error = taken ? "HTTP port " + address + " in use" : "cannot serve HTTP on " + address;
    return false;
  }
  const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  epoll_fd_ = info ? info->epoll_fd : -1;
  info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : static_cast<uint16_t>(p);
  loop_.watch(epoll_fd_, POLLIN, [this](short) { run(); });
  heartbeat_ = loop_.after(HEARTBEAT_MS, [this] { heartbeat(); });
  run();
  return true;
}

void HttpServer::run() {
  MHD_run(daemon_);
  MHD_UNSIGNED_LONG_LONG t = 0;
  int64_t wait = MAX_IDLE_MS;
  // The shorter limit wins: a library timeout of 250 ms gives 250, while 5000 or none gives 1000.
  if (MHD_get_timeout(daemon_, &t) == MHD_YES && static_cast<int64_t>(t) < wait)
    wait = static_cast<int64_t>(t);
  if (timer_) loop_.cancel(timer_);
  timer_ = loop_.after(wait, [this] {
    // The timer has fired, so its id is cleared before run() could cancel it.
    timer_ = 0;
    run();
  });
}

// Callers may be inside a library callback or walking streams_. Running the library at once could
// re-enter it, or free a stream under the loop, so the run waits for a timer of 0 ms.
void HttpServer::kick() {
  if (timer_) loop_.cancel(timer_);
  timer_ = loop_.after(0, [this] {
    timer_ = 0;
    run();
  });
}

MHD_Result HttpServer::on_access(void *cls, MHD_Connection *c, const char *url, const char *method,
                                 const char *, const char *upload, size_t *upload_size,
                                 void **state) {
  auto *self = static_cast<HttpServer *>(cls);
  auto *r = static_cast<Request *>(*state);
  if (!r) {
    r = new Request;
    r->id = self->next_id_++;
    r->conn = c;
    r->req.method = method;
    r->req.path = url;
    const char *host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Host");
    const char *origin = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin");
    const char *last_id = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Last-Event-ID");
    const char *accept = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Accept");
    r->req.last_event_id = last_id ? last_id : "";
    r->req.accept = accept ? accept : "";
    const char *auth = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Authorization");
    r->req.host = host ? host : "";
    r->req.origin = origin ? origin : "";
    r->req.authorization = auth ? auth : "";
    const char *type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Type");
    r->req.content_type = type ? type : "";
    const uint64_t id = r->id;
    r->req.gone = [self, id] { return self->client_gone(id); };
    self->requests_[r->id] = r;
    *state = r;
    return MHD_YES;
  }
  if (*upload_size) {
    if (r->req.body.size() + *upload_size > MAX_BODY)
      r->too_big = true;
    else
      r->req.body.append(upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  if (!r->dispatched) {
    r->dispatched = true;
    if (r->too_big) {
      r->ready = true;
      r->resp = error_body(413, "request body too large");
    } else {
      uint64_t id = r->id;
      self->dispatch(r->req, [self, id](HttpResponse resp) {
        auto it = self->requests_.find(id);
        if (it == self->requests_.end() || it->second->ready) return;
        Request &q = *it->second;
        q.ready = true;
        q.resp = std::move(resp);
        if (q.suspended) {
          q.suspended = false;
          MHD_resume_connection(q.conn);
          self->kick();
        }
      });
    }
  }
  if (!r->ready) {
    MHD_suspend_connection(c);
    r->suspended = true;
    return MHD_YES;
  }
  return self->queue(*r);
}

// The handler's exceptions end the request, never the server: one line
// each, and 500 to the client.
void HttpServer::dispatch(const HttpRequest &req, Respond respond) {
  Respond answer = respond;  // the handler may have moved its own away
  try {
    handler_(req, std::move(respond));
  } catch (const std::exception &e) {
    server_log("HTTP %s %s: %s", req.method.c_str(), req.path.c_str(), e.what());
    answer(error_body(500, "the server failed on this request"));
  }
}

bool HttpServer::client_gone(uint64_t id) const {
  auto it = requests_.find(id);
  if (it == requests_.end()) return true;
  const MHD_ConnectionInfo *ci =
      MHD_get_connection_info(it->second->conn, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!ci) return false;
  struct pollfd p = {ci->connect_fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

MHD_Result HttpServer::queue(Request &r) {
  MHD_Response *resp = nullptr;
  if (r.resp.event_stream) {
    auto *s = new Stream;
    s->id = next_id_++;
    s->server = this;
    s->conn = r.conn;
    s->out = r.resp.body + events_.since(r.req.last_event_id, wall_ms(), MAX_STREAM_BACKLOG / 2);
    stream_bytes_ += s->out.size();
    resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16384, &HttpServer::stream_read, s,
                                             &HttpServer::stream_free);
    if (!resp) {
      delete s;
      return MHD_NO;
    }
    streams_[s->id] = s;
    MHD_add_response_header(resp, "Content-Type", "text/event-stream");
    MHD_add_response_header(resp, "Cache-Control", "no-cache");
  } else {
    resp = MHD_create_response_from_buffer(
        r.resp.body.size(), const_cast<char *>(r.resp.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!resp) return MHD_NO;
    MHD_add_response_header(resp, "Content-Type", r.resp.content_type.c_str());
    MHD_add_response_header(resp, "Cache-Control", "no-store");
  }
  for (const auto &[name, value] : r.resp.headers)
    MHD_add_response_header(resp, name.c_str(), value.c_str());
  MHD_Result ok = MHD_queue_response(r.conn, static_cast<unsigned>(r.resp.status), resp);
  MHD_destroy_response(resp);
  return ok;
}

void HttpServer::on_completed(void *cls, MHD_Connection *, void **state,
                              MHD_RequestTerminationCode) {
  auto *self = static_cast<HttpServer *>(cls);
  auto *r = static_cast<Request *>(*state);
  if (!r) return;
  self->requests_.erase(r->id);
  delete r;
  *state = nullptr;
}

ssize_t HttpServer::stream_read(void *cls, uint64_t, char *buf, size_t max) {
  auto *s = static_cast<Stream *>(cls);
  if (s->out.empty()) {
    if (s->closing || !s->server) return MHD_CONTENT_READER_END_OF_STREAM;
    // Nothing to send: park the connection until the next event.
    MHD_suspend_connection(s->conn);
    s->suspended = true;
    return 0;
  }
  size_t n = std::min(max, s->out.size());
  memcpy(buf, s->out.data(), n);
  s->out.erase(0, n);
  if (s->server) s->server->stream_bytes_ -= n;
  return static_cast<ssize_t>(n);
}

void HttpServer::stream_free(void *cls) {
  auto *s = static_cast<Stream *>(cls);
  if (s->server) {
    s->server->stream_bytes_ -= s->out.size();
    s->server->streams_.erase(s->id);
  }
  delete s;
}

void HttpServer::push(Stream &s, const std::string &text) {
  if (s.closing) return;
  if (s.out.size() + text.size() > MAX_STREAM_BACKLOG) return drop(s);
  s.out += text;
  stream_bytes_ += text.size();
  if (s.suspended) {
    s.suspended = false;
    MHD_resume_connection(s.conn);
    kick();
  }
}

// A reader that does not read keeps its socket's buffers full: the library
// would wait on it for ever, so the connection is shut here and ends at the
// library's next look at it.
void HttpServer::drop(Stream &s) {
  s.closing = true;
  stream_bytes_ -= s.out.size();
  s.out.clear();
  s.out.shrink_to_fit();
  ++streams_dropped_;
  if (const MHD_ConnectionInfo *ci =
          MHD_get_connection_info(s.conn, MHD_CONNECTION_INFO_CONNECTION_FD))
    shutdown(ci->connect_fd, SHUT_RDWR);
  if (s.suspended) {
    s.suspended = false;
    MHD_resume_connection(s.conn);
  }
  kick();
}

void HttpServer::heartbeat() {
  for (auto &[id, s] : streams_) push(*s, ": keepalive\n\n");
  // The timer fires once, so each heartbeat arms the next.
  heartbeat_ = loop_.after(HEARTBEAT_MS, [this] { heartbeat(); });
}

void HttpServer::broadcast(const std::string &event, const std::string &data) {
  const std::string &text = events_.add(event, data, wall_ms());
  for (auto &[id, s] : streams_) push(*s, text);
  while (stream_bytes_ > MAX_STREAMS_BACKLOG) {
    Stream *worst = nullptr;
    for (auto &[id, s] : streams_)
      if (!s->closing && (!worst || s->out.size() > worst->out.size())) worst = s;
    if (!worst) break;
    drop(*worst);
  }
}

}  // namespace tav
