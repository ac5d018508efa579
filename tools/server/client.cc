#include "tools/server/client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>

#include "tools/server/job_codec.h"
#include "tools/server/job_print.h"

namespace tav {

namespace {

// libcurl may call this several times per answer, so it appends. Returning any other count would
// abort the transfer.
size_t collect(char *data, size_t size, size_t n, void *out) {
  static_cast<std::string *>(out)->append(data, size * n);
  return size * n;
}

// Frees both on every return. libcurl does not copy the header list, so it has to live until the
// transfer is over.
struct Curl {
  Curl() : h(curl_easy_init()) {}
  ~Curl() {
    if (h) curl_easy_cleanup(h);
    if (headers) curl_slist_free_all(headers);
  }
  CURL *h;
  curl_slist *headers = nullptr;
};

ClientAuth &client_auth() {
  static ClientAuth auth;
  return auth;
}

}  // namespace

bool client_auth_load(const std::string &token_file, const std::string &cacert, ClientAuth *auth,
                      std::string *error) {
  auth->cacert = cacert;
  auth->token.clear();
  std::string path = token_file;
  if (path.empty() && getenv("TAV_SERVER_TOKEN_FILE")) path = getenv("TAV_SERVER_TOKEN_FILE");
  if (path.empty()) return true;
  std::ifstream in(path);
  if (!in) {
    *error = "token file " + path + ": " + strerror(errno);
    return false;
  }
  std::string line;
  std::getline(in, line);
  size_t b = line.find_first_not_of(" \t\r"), e = line.find_last_not_of(" \t\r");
  if (b == std::string::npos) {
    *error = "token file " + path + ": no token on its first line";
    return false;
  }
  auth->token = line.substr(b, e - b + 1);
  return true;
}

void client_auth_set(ClientAuth auth) { client_auth() = std::move(auth); }

bool http_request(const std::string &url, const std::string &method, const std::string &body,
                  long timeout_ms, long *status, std::string *answer, std::string *error,
                  const std::vector<std::string> &headers) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  Curl c;
  if (global != CURLE_OK || !c.h) {
    *error = "cannot set up an HTTP client";
    return false;
  }
  answer->clear();
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
  const ClientAuth &auth = client_auth();
  if (!auth.cacert.empty()) curl_easy_setopt(c.h, CURLOPT_CAINFO, auth.cacert.c_str());
  curl_easy_setopt(c.h, CURLOPT_NOPROXY,
                   "*");  // the server is local; a proxy setting must not catch it
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, answer);
  for (const std::string &h : headers) c.headers = curl_slist_append(c.headers, h.c_str());
  if (!auth.token.empty()) {
    std::string h = "Authorization: Bearer " + auth.token;
    c.headers = curl_slist_append(c.headers, h.c_str());
  }
  if (method == "POST") c.headers = curl_slist_append(c.headers, "Content-Type: application/json");
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
  if (method == "POST") {
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(c.h);
  if (rc != CURLE_OK) {
    *error = std::string(curl_easy_strerror(rc));
    if (rc == CURLE_COULDNT_CONNECT) *error = "connection refused";
    return false;
  }
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, status);
  return true;
}

namespace {

// A server that has just started knows no channel until the daemon's first
// keepalive; the server waits for it too, this tells why on the progress line.
// A server that cannot be reached is left to the job's own request.
void wait_first_keepalive(const std::string &base, const JobOptions &opt) {
  const bool progress = opt.progress < 0 ? isatty(2) : opt.progress > 0;
  bool waited = false;
  for (;;) {
    long status = 0;
    std::string answer, err;
    if (!http_request(base + "/api/stats", "GET", "", 5000, &status, &answer, &err)) break;
    auto j = nlohmann::json::parse(answer, nullptr, false);
    int64_t up = j.is_object() ? j.value("uptime_ms", FIRST_KEEPALIVE_MS) : FIRST_KEEPALIVE_MS;
    size_t channels = j.is_object() ? j.value("channels", size_t{1}) : 1;
    if (!progress || channels > 0 || up >= FIRST_KEEPALIVE_MS || status != 200) break;
    print_keepalive_wait(opt.job, std::min(opt.wait_ms, FIRST_KEEPALIVE_MS - up));
    waited = true;
    usleep(200000);
  }
  if (waited) fprintf(stderr, "\r%60s\r", "");
}

}  // namespace

RemoteResult run_remote_job(const JobOptions &opt, JobReport *rep, std::string *error) {
  const bool found = opt.server_url.empty();
  std::string base = found ? std::string("http://") + DEFAULT_HTTP : opt.server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The job's own time limits plus a margin: the server answers when it is over.
  long limit =
      static_cast<long>(opt.wait_ms + 4 * (opt.atr_timeout_ms + opt.cmd_timeout_ms) * 10 + 60000);
  long status = 0;
  std::string answer, err;
  wait_first_keepalive(base, opt);
  if (!http_request(base + "/api/jobs", "POST", job_options_json(opt).dump(), limit, &status,
                    &answer, &err)) {
    if (found && err == "connection refused") return RemoteResult::NoServer;
    *error = "server " + base + ": " + err;
    return RemoteResult::Failed;
  }
  auto j = nlohmann::json::parse(answer, nullptr, false);
  // A job that failed answers 4xx/5xx with its report.
  const bool report = j.is_object() && j.contains("ok") && j.contains("channels");
  if (status != 200 && !report) {
    std::string why = j.is_object() && j.contains("error") && j["error"].is_string()
                          ? j["error"].get<std::string>()
                          : answer;
    *error = "server " + base + " answered " + std::to_string(status) + ": " + why;
    return RemoteResult::Failed;
  }
  if (j.is_discarded() || !job_output_from_json(j, rep, error)) {
    if (error->empty()) *error = "server " + base + ": the answer is not JSON";
    return RemoteResult::Failed;
  }
  return RemoteResult::Done;
}

}  // namespace tav
