#include "tools/pcsc/http_async.h"

namespace tav {

// curl holds raw pointers to this object and to its body and headers, so it must stay at one heap
// address until the handle is cleaned up.
struct HttpAsync::Transfer {
  CURL *easy = nullptr;
  curl_slist *headers = nullptr;
  std::string body;   // sent
  HttpResult result;  // received
  Done done;
  Event event;       // set for an event stream
  std::string line;  // an event stream's partial line
  std::string ev_name, ev_data;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  // Server-sent events: "event: NAME" and "data: ..." lines, an empty line
  // ends an event.
  void stream_line(const std::string &l) {
    // An empty line with nothing collected, such as a second one in a row, gives no event.
    if (l.empty()) {
      if (!ev_data.empty() || !ev_name.empty())
        event(ev_name.empty() ? "message" : ev_name, ev_data);
      ev_name.clear();
      ev_data.clear();
    } else if (l.rfind("event:", 0) == 0) {
      // Drops one space after the colon, if there is one: "event: atr" is cut at 7 and "event:atr"
      // at 6, both giving "atr".
      ev_name = l.substr(l.size() > 6 && l[6] == ' ' ? 7 : 6);
    } else if (l.rfind("data:", 0) == 0) {
      if (!ev_data.empty()) ev_data += '\n';
      ev_data += l.substr(l.size() > 5 && l[5] == ' ' ? 6 : 5);
    }
  }
};

HttpAsync::HttpAsync() {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)global;
  multi_ = curl_multi_init();
}

// Transfers still running are dropped without their done callback.
HttpAsync::~HttpAsync() {
  for (auto &[easy, t] : transfers_) curl_multi_remove_handle(multi_, easy);
  transfers_.clear();
  curl_multi_cleanup(multi_);
}

size_t HttpAsync::on_data(char *p, size_t size, size_t n, void *tp) {
  auto *t = static_cast<Transfer *>(tp);
  size_t len = size * n;
  if (!t->event) {
    t->result.body.append(p, len);
    return len;
  }
  // Chunks end anywhere, so a partial line waits in the transfer: "data: a" followed by "b\n"
  // becomes the one line "data: ab".
  for (size_t i = 0; i < len; ++i) {
    if (p[i] == '\n') {
      if (!t->line.empty() && t->line.back() == '\r') t->line.pop_back();
      t->stream_line(t->line);
      t->line.clear();
    } else {
      t->line += p[i];
    }
  }
  return len;
}

HttpAsync::Transfer &HttpAsync::add(std::unique_ptr<Transfer> tp, const std::string &url,
                                    long timeout_ms) {
  Transfer *t = tp.get();
  t->easy = curl_easy_init();
  curl_easy_setopt(t->easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t->easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!auth_.cacert.empty()) curl_easy_setopt(t->easy, CURLOPT_CAINFO, auth_.cacert.c_str());
  if (!auth_.token.empty()) {
    std::string h = "Authorization: Bearer " + auth_.token;
    t->headers = curl_slist_append(t->headers, h.c_str());
  }
  curl_easy_setopt(t->easy, CURLOPT_NOPROXY,
                   "*");  // the server is local: a proxy setting must not catch it
  curl_easy_setopt(t->easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t->easy, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  if (timeout_ms > 0) curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, &HttpAsync::on_data);
  curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, t);
  // Handed to the multi handle by the next wait(): a request made in a
  // callback (an event of the stream, a finished request) would be refused
  // there as a call from within libcurl, and never run.
  starting_.push_back(t->easy);
  transfers_[t->easy] = std::move(tp);
  return *t;
}

void HttpAsync::request(const std::string &url, const std::string &method, const std::string &body,
                        long timeout_ms, Done done) {
  auto tp = std::make_unique<Transfer>();
  tp->done = std::move(done);
  tp->body = body;
  Transfer &t = add(std::move(tp), url, timeout_ms);
  if (method == "POST") {
    t.headers = curl_slist_append(t.headers, "Content-Type: application/json");
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, t.body.c_str());
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(t.body.size()));
  }
  if (t.headers) curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
}

HttpResult HttpAsync::fetch(const std::string &url, const std::string &method,
                            const std::string &body, long timeout_ms) {
  HttpResult out;
  bool done = false;
  request(url, method, body, timeout_ms, [&](const HttpResult &r) {
    out = r;
    done = true;
  });
  std::vector<curl_waitfd> none;
  while (!done) wait(none, 200);
  return out;
}

void HttpAsync::stream(const std::string &url, Event event, Done ended) {
  auto t = std::make_unique<Transfer>();
  t->event = std::move(event);
  t->done = std::move(ended);
  Transfer &s = add(std::move(t), url, 0);
  if (s.headers) curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, s.headers);
}

void HttpAsync::wait(std::vector<curl_waitfd> &fds, int timeout_ms) {
  std::vector<CURL *> starting;
  starting.swap(starting_);  // a failure's callback may make requests
  for (CURL *easy : starting) {
    if (curl_multi_add_handle(multi_, easy) == CURLM_OK) continue;
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) continue;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    HttpResult r;
    r.error = "the request could not be started";
    if (t->done) t->done(r);
  }
  for (auto &f : fds) f.revents = 0;
  int n = 0;
  curl_multi_poll(multi_, fds.data(), static_cast<unsigned>(fds.size()), timeout_ms, &n);
  int still = 0;
  curl_multi_perform(multi_, &still);
  CURLMsg *m;
  int left;
  while ((m = curl_multi_info_read(multi_, &left))) {
    if (m->msg != CURLMSG_DONE) continue;
    // The message is gone once its handle is removed: read it first.
    CURLcode result = m->data.result;
    auto it = transfers_.find(m->easy_handle);
    if (it == transfers_.end()) continue;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    if (result == CURLE_OK) {
      t->result.ok = true;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->result.status);
    } else {
      t->result.error = curl_easy_strerror(result);
      t->result.untrusted = result == CURLE_PEER_FAILED_VERIFICATION;
    }
    Done done = std::move(t->done);
    HttpResult r = std::move(t->result);
    t.reset();
    if (done) done(r);
  }
}

}  // namespace tav
