// Who may make a request of the API, and on which card: the token a
// request carries and its role, the leases on the cards, and the audit
// trail of what changed. Without a token file the API serves loopback
// only and everyone there may do everything, as before tokens existed.
#pragma once

#include <optional>
#include <string>

#include "tools/server/audit.h"
#include "tools/server/http.h"
#include "tools/server/leases.h"
#include "tools/server/tokens.h"

namespace tav {

// The name given to every caller when there are no tokens.
constexpr const char *LOCAL_CALLER = "local";

struct Caller {
  std::string name = LOCAL_CALLER;
  Role role = Role::Admin;
};

// Whether "ADDR" or "ADDR:PORT" is a loopback address (127.0.0.0/8).
bool is_loopback_address(const std::string &address);

class Access {
 public:
  // Reads the token file; empty: no tokens. False with a message.
  bool load(const std::string &tokens_file, std::string *error);
  bool tokens_in_force() const { return have_tokens_; }
  const std::vector<Token> &tokens() const { return tokens_.tokens(); }
  // The API may listen on `address` (ADDR:PORT): off loopback only with
  // tokens. False with the line to print.
  bool may_listen(const std::string &address, std::string *error) const;
  // Who the request comes from, when it may do what `need` allows; else the
  // status (401 without a known token, 403 with too small a role) and why.
  bool admit(const HttpRequest &req, Role need, Caller *who, int *status, std::string *why) const;

  LeaseTable leases;
  AuditTrail audit;

 private:
  bool have_tokens_ = false;
  TokenSet tokens_;
};

}  // namespace tav
