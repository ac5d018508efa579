// The HTTP side of the server: libmicrohttpd run from the server's own poll
// loop (its epoll descriptor is watched like any other; no threads). A
// request is answered at once or later, when the work it asked for is done;
// event streams (server-sent events) stay open and get every broadcast.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <microhttpd.h>
#include <nlohmann/json.hpp>

#include "tools/server/events.h"
#include "tools/server/loop.h"

namespace tav {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query
  std::string body;
  std::string host;           // the Host header
  std::string origin;         // the Origin header a browser sends; empty otherwise
  std::string authorization;  // the Authorization header; empty without one
  std::string last_event_id;  // the Last-Event-ID header of a reconnecting event stream
  std::string accept;         // the Accept header
  std::string content_type;   // the Content-Type header
  // True once the client has gone (closed or reset its connection): work
  // for the request may stop; its answer would reach nobody.
  std::function<bool()> gone;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool event_stream = false;  // keep the connection as an event stream
  std::vector<std::pair<std::string, std::string>> headers;  // more header lines
};

inline HttpResponse json_response(int status, const nlohmann::json &j) {
  return HttpResponse{status, j.dump()};
}

inline HttpResponse error_response(int status, const std::string &why) {
  return json_response(status, {{"error", why}});
}

class HttpServer {
 public:
  // Call once, at once or later; calls for a request whose connection has
  // gone are ignored.
  using Respond = std::function<void(HttpResponse)>;
  using Handler = std::function<void(const HttpRequest &, Respond)>;

  HttpServer(Loop &loop, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  // Serves HTTPS with this certificate (chain) and key, both PEM text;
  // call before start.
  void set_tls(std::string cert_pem, std::string key_pem) {
    tls_cert_ = std::move(cert_pem);
    tls_key_ = std::move(key_pem);
  }
  bool tls() const { return !tls_cert_.empty(); }
  // "ADDR:PORT" (IPv4); port 0 takes any free port. False with a message.
  bool start(const std::string &address, std::string *error);
  uint16_t port() const { return port_; }

  // Sends one event (its data the text of a JSON object), numbered and
  // timed, to every open event stream, and keeps it for clients that
  // reconnect with Last-Event-ID. A stream whose reader falls behind by more
  // than its share is dropped, as is the furthest behind when all of them
  // together hold too much.
  void broadcast(const std::string &event, const std::string &data);
  size_t streams() const { return streams_.size(); }
  uint64_t streams_dropped() const { return streams_dropped_; }

 private:
  struct Request;
  struct Stream;

  static MHD_Result on_access(void *cls, MHD_Connection *c, const char *url, const char *method,
                              const char *version, const char *upload, size_t *upload_size,
                              void **state);
  static void on_completed(void *cls, MHD_Connection *c, void **state,
                           MHD_RequestTerminationCode toe);
  static ssize_t stream_read(void *cls, uint64_t pos, char *buf, size_t max);
  static void stream_free(void *cls);

  MHD_Result queue(Request &req);
  void dispatch(const HttpRequest &req, Respond respond);
  bool client_gone(uint64_t id) const;
  void push(Stream &s, const std::string &text);
  void drop(Stream &s);
  void run();   // lets the library do its work, then re-arms the timer
  void kick();  // run() on the next turn of the loop
  void heartbeat();

  Loop &loop_;
  Handler handler_;
  MHD_Daemon *daemon_ = nullptr;
  int epoll_fd_ = -1;  // the library's; it closes it
  uint16_t port_ = 0;
  Loop::TimerId timer_ = 0;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Request *> requests_;
  std::map<uint64_t, Stream *> streams_;
  EventLog events_;
  size_t stream_bytes_ = 0;  // waiting in all streams together
  uint64_t streams_dropped_ = 0;
  Loop::TimerId heartbeat_ = 0;
  std::string tls_cert_, tls_key_;
};

}  // namespace tav
