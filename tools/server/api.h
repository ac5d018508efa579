// The running server's JSON HTTP API and its live page: channels and
// boards with their state, one APDU to a slot, reset, power, network check,
// state query, reboot, the jobs of the command line, and a stream of events.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/server/access.h"
#include "tools/server/http.h"
#include "tools/server/openapi.h"
#include "tools/server/jobs.h"
#include "tools/server/metrics.h"
#include "tools/server/registry_feed.h"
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
  // The registry behind /api/cards and cards named by ICCID (none: null).
  void set_registry(RegistryFeed *feed);
  // From now on the leases and the audit trail go to the registry too; the
  // leases it kept hold again. False with a message when they cannot be read.
  bool keep_access(std::string *error);

  // Every route's method and path pattern, in the table's order.
  static RouteList routes();

  // The answer of one request; public for the tests and the page.
  void handle(const HttpRequest &req, HttpServer::Respond respond);

  void on_channel(Channel &ch) override;
  void on_lost(Channel &ch) override;
  void on_state(Channel &ch, SlotState was) override;
  void on_atr(Channel &ch) override;
  void on_sim_data(Channel &ch, const Bytes &b) override;
  void on_sim_sent(Channel &ch, const Bytes &b) override;
  void on_report(Channel &ch, uint8_t type) override;

 private:
  struct Hosted;
  struct ApduOp;
  // One request on its way through a route: what the path's {placeholders}
  // caught, in order, the body as JSON, and who asks.
  struct Route;
  struct Call {
    const HttpRequest &req;
    std::vector<std::string> args;
    nlohmann::json body;
    HttpServer::Respond respond;
    int64_t now;
    Caller who;
    const Route *route = nullptr;
    int64_t lease_wait_until = 0;  // asked to wait for a lease until then (mono ms)
    int64_t arrived = 0;           // when the request came (mono ms)
    uint32_t lease_slot = 0;       // the slot whose lease it waits for
    bool parked = false;           // it has waited for a lease (the caps let it in)
  };
  struct Route {
    const char *method;   // GET (HEAD too) or POST
    const char *pattern;  // "/api/slots/{id}/apdu"
    Role role;
    void (Api::*handler)(Call &);
    bool open = false;  // answered without a token (the page, which then asks for one)
  };
  static const Route ROUTES[];

  // The route of a method and path, with what its {placeholders} caught;
  // null when none fits (other_method: the path fits a route of another).
  static const Route *find_route(const std::string &method, const std::vector<std::string> &parts,
                                 std::vector<std::string> *args, bool *other_method);
  void get_page(Call &c);
  void get_openapi(Call &c);
  void get_slots(Call &c);
  void get_slot(Call &c);
  void get_boards(Call &c);
  void get_stats(Call &c);
  void get_events(Call &c);
  void get_metrics(Call &c);
  void get_healthz(Call &c);
  void post_clear_quarantine(Call &c);
  void get_cards(Call &c);
  void get_card(Call &c);
  void post_apdu(Call &c);
  void post_reset(Call &c);
  void post_power(Call &c);
  void post_probe(Call &c);
  void post_reboot(Call &c);
  void post_job(Call &c);
  // Leases, the caller, the audit trail (api_access.cc).
  void post_lease(Call &c);
  void post_release(Call &c);
  void get_leases(Call &c);
  void get_audit(Call &c);
  void get_whoami(Call &c);
  void get_tokens(Call &c);
  // Whether the caller may run commands on the slot's card; otherwise
  // answers 423 with the lease that keeps it out.
  bool lease_allows(Call &c, const Channel &ch);
  // Whether a lease holds the slot's card now.
  bool lease_held(const Channel &ch) const;
  // The lease that holds the slot's card now (on its ICCID or on the slot),
  // with its key; null for none.
  const Lease *slot_lease(const Channel &ch, int64_t now, std::string *key) const;
  // The lease that holds the slot's card, as /api/slots shows it; null for none.
  nlohmann::json lease_of(const Channel &ch) const;
  // What the path's {card} names a lease by: an ICCID, or "slot:ID" for a
  // channel id; false once a 404 has been answered.
  bool lease_key(Call &c, std::string *key);
  // Events for leases that expired or resumed; re-arms their timer.
  void lease_changes();
  // The card's leases as they are now, to the registry (where there is one).
  void lease_saved(const std::string &card);
  // A request that asked to wait for another's lease ("wait_lease_s") runs
  // again when the card is free, or is answered 423 at its deadline; it
  // counts against the caps as a running request does, and is dropped as
  // soon as its client has gone.
  void lease_wait(Call &c, const Channel &ch);
  void lease_retry();
  // The answer of a request that changes something goes to the audit trail.
  void audit_answer(Call &c);
  // The slot the path names, or null once a 404 has been answered.
  Channel *slot_of(Call &c);
  // A job's options for one slot, from the server's defaults.
  JobOptions slot_job(const Channel &ch, const char *job) const;
  void start_apdu(Channel &ch, const nlohmann::json &body, HttpServer::Respond respond);
  // Runs the job for the request and answers it when the job is over; 429
  // beyond the caps, 504 past its deadline, no answer once the client went.
  void host(JobOptions opt, std::function<HttpResponse(const JobReport &)> answer, Call &c);
  // The 429 for one more request on the slot (0: on several), or false
  // when the caps leave room for it.
  bool over_caps(uint32_t slot, HttpResponse *refusal) const;
  void finish_apdu(ApduOp &op, int64_t now);
  void tick();
  void arm();
  void event(const char *name, const Channel &ch, nlohmann::json data = nlohmann::json::object());
  nlohmann::json slot_json(const Channel &ch, int64_t now) const;
  void job_event(Hosted &h, const char *state, const JobReport *rep);
  LoopFigures loop_figures();

  Loop &loop_;
  Server &server_;
  Metrics metrics_;
  Access access_;
  Loop::TimerId lease_timer_ = 0;
  std::list<std::shared_ptr<Call>> lease_waiting_;
  Loop::TimerId lease_wait_timer_ = 0;
  JobOptions defaults_;
  HttpServer http_;
  std::string http_host_;  // the address it listens on
  std::list<std::unique_ptr<Hosted>> jobs_;
  std::list<std::unique_ptr<ApduOp>> apdus_;
  Loop::TimerId tick_timer_ = 0;
  uint64_t job_number_ = 0;
  RegistryFeed *feed_ = nullptr;
  // APDUs waiting for the background identity read to end its exchange.
  struct Parked {
    uint32_t id;
    nlohmann::json body;
    HttpServer::Respond respond;
    int64_t until;
  };
  std::list<Parked> parked_;
};

// A channel id of the path ("1003"): digits only, at most nine.
bool parse_id(const std::string &s, uint32_t *out);
// A PEM file's text for HTTPS; false with a message naming the option.
bool read_pem(const std::string &path, const char *option, std::string *out, std::string *error);

// A channel as the API shows it.
nlohmann::json channel_json(const Channel &ch, int64_t now_ms);

}  // namespace tav
