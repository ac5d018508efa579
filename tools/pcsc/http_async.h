// HTTP requests to the server without blocking, and the server's event
// stream, on libcurl's multi interface. The caller's own descriptors are
// polled in the same wait (curl_multi_poll's extra descriptors), so one
// thread serves the readers and the server alike.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tav {

struct HttpResult {
  bool ok = false;  // an answer came (whatever its status)
  long status = 0;
  std::string body;
  std::string error;       // why no answer came
  bool untrusted = false;  // the server's certificate did not verify
};

// What every request carries and checks: the bearer token (never put in a
// URL, never written out) and the CA that verifies an HTTPS server.
struct HttpAuth {
  std::string token;   // empty: none
  std::string cacert;  // empty: the system's store
};

class HttpAsync {
 public:
  using Done = std::function<void(const HttpResult &)>;
  // One server-sent event: its name and its data lines joined by '\n'.
  using Event = std::function<void(const std::string &event, const std::string &data)>;

  HttpAsync();
  ~HttpAsync();
  HttpAsync(const HttpAsync &) = delete;
  HttpAsync &operator=(const HttpAsync &) = delete;

  void set_auth(HttpAuth auth) { auth_ = std::move(auth); }

  // method "GET" or "POST" (body sent as JSON).
  void request(const std::string &url, const std::string &method, const std::string &body,
               long timeout_ms, Done done);
  // Opens an event stream; ended is called once when it closes or fails.
  void stream(const std::string &url, Event event, Done ended);

  // Waits at most timeout_ms for the transfers and for fds (their revents
  // are filled in), then moves the transfers on and calls what finished.
  void wait(std::vector<curl_waitfd> &fds, int timeout_ms);
  size_t running() const { return transfers_.size(); }
  // One request, waited for (at most timeout_ms).
  HttpResult fetch(const std::string &url, const std::string &method, const std::string &body,
                   long timeout_ms);

 private:
  struct Transfer;
  static size_t on_data(char *p, size_t size, size_t n, void *t);
  Transfer &add(std::unique_ptr<Transfer> t, const std::string &url, long timeout_ms);

  HttpAuth auth_;
  CURLM *multi_ = nullptr;
  std::map<CURL *, std::unique_ptr<Transfer>> transfers_;
  std::vector<CURL *> starting_;  // made, not yet handed to multi_
};

}  // namespace tav
