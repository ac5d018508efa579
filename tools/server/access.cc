#include "tools/server/access.h"

#include <arpa/inet.h>

namespace tav {

bool is_loopback_address(const std::string &address) {
  std::string host = address.substr(0, address.rfind(':'));
  if (address.find(':') == std::string::npos) host = address;
  if (host == "localhost") return true;
  struct in_addr a {};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

bool Access::load(const std::string &tokens_file, std::string *error) {
  have_tokens_ = !tokens_file.empty();
  if (!have_tokens_) return true;
  if (!tokens_.load(tokens_file, error)) return false;
  if (tokens_.tokens().empty()) {
    *error = tokens_file + ": no token in it (add one with tav_server token add NAME ROLE)";
    return false;
  }
  return true;
}

bool Access::may_listen(const std::string &address, std::string *error) const {
  if (have_tokens_ || is_loopback_address(address)) return true;
  *error = "the API on " + address +
           " would let anyone who reaches it drive the cards: give --tokens FILE "
           "(tav_server token add NAME ROLE makes one), or listen on 127.0.0.1";
  return false;
}

bool Access::admit(const HttpRequest &req, Role need, Caller *who, int *status,
                   std::string *why) const {
  if (!have_tokens_) {
    *who = Caller{};
    return true;
  }
  std::optional<std::string_view> secret = bearer_secret(req.authorization);
  const Token *t = secret ? tokens_.check(*secret) : nullptr;
  if (!t) {
    *status = 401;
    *why = secret ? "unknown token" : "this API wants a token (Authorization: Bearer ...)";
    return false;
  }
  who->name = t->name;
  who->role = t->role;
  if (t->role < need) {
    *status = 403;
    *why = "the token " + t->name + " has the role " + role_name(t->role) + "; this needs " +
           role_name(need);
    return false;
  }
  return true;
}

}  // namespace tav
