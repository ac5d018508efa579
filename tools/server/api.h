// The running server's JSON HTTP API and its live page: channels and
// boards with their state, one APDU to a slot, reset, power, network check,
// state query, reboot, the jobs of the command line, and a stream of events.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/server/http.h"
#include "tools/server/jobs.h"
#include "tools/server/t0.h"

namespace tav {

class Api : public ServerListener {
 public:
  Api(Loop &loop, Server &server, JobOptions defaults);
  ~Api() override;
  Api(const Api &) = delete;
  Api &operator=(const Api &) = delete;

  bool start(const std::string &address, std::string *error);
  uint16_t port() const { return http_.port(); }

  // The answer of one request; public for the tests and the page.
  void handle(const HttpRequest &req, HttpServer::Respond respond);

  void on_channel(Channel &ch) override;
  void on_lost(Channel &ch) override;
  void on_atr(Channel &ch) override;
  void on_sim_data(Channel &ch, const Bytes &b) override;
  void on_sim_sent(Channel &ch, const Bytes &b) override;
  void on_report(Channel &ch, uint8_t type) override;

 private:
  struct Hosted;
  struct ApduOp;

  void slot_request(uint32_t id, const std::string &action, const nlohmann::json &body,
                    HttpServer::Respond respond);
  void start_apdu(Channel &ch, const nlohmann::json &body, HttpServer::Respond respond);
  void host(JobOptions opt, std::function<HttpResponse(const JobReport &)> answer,
            HttpServer::Respond respond);
  void finish_apdu(ApduOp &op, int64_t now);
  void tick();
  void arm();
  void event(const char *name, const Channel &ch, nlohmann::json data = nlohmann::json::object());

  Loop &loop_;
  Server &server_;
  JobOptions defaults_;
  HttpServer http_;
  std::string http_host_;  // the address it listens on
  std::list<std::unique_ptr<Hosted>> jobs_;
  std::list<std::unique_ptr<ApduOp>> apdus_;
  Loop::TimerId tick_timer_ = 0;
};

// A channel as the API shows it.
nlohmann::json channel_json(const Channel &ch, int64_t now_ms);

// tav_server serve: the server with its API until a signal or --for.
int serve_main(const JobOptions &opt);

}  // namespace tav
