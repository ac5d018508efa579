// Who may use the API: bearer tokens with a role each, kept in a file of
// `NAME ROLE SECRET-HASH` lines. The file holds only hashes of the secrets;
// a secret is shown once, when `tav_server token add` makes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav {

// Each role may do what the one before it may.
enum class Role { Read, Operate, Admin };

const char *role_name(Role r);
std::optional<Role> role_from_name(std::string_view name);

struct Token {
  std::string name;
  Role role = Role::Read;
  std::string hash;  // "sha256:" and 64 lower-case hex digits
};

// "sha256:<hex>" of a secret. A secret is 32 random bytes, so one round of
// SHA-256 is enough: there is nothing to guess that a slow hash would guard.
std::string token_hash(std::string_view secret);

// A new secret: "tav_" and 64 hex digits from the kernel's random source;
// empty when that source fails.
std::string token_new_secret();

// The token of an "Authorization: Bearer SECRET" header value, if any.
std::optional<std::string_view> bearer_secret(std::string_view authorization);

class TokenSet {
 public:
  // Reads the file; false with a message naming the line when a line is not
  // `NAME ROLE sha256:HEX`, a name repeats, or the file cannot be read.
  bool load(const std::string &path, std::string *error);
  // The token whose secret this is; null for none. Every hash is compared,
  // in constant time, whichever matches.
  const Token *check(std::string_view secret) const;
  const std::vector<Token> &tokens() const { return tokens_; }

 private:
  std::vector<Token> tokens_;
};

// Appends a token for a new secret to the file (made 0600 when new) and
// gives the secret back; false with a message when the name is taken or
// not a plain word, or the file cannot be written.
bool token_add(const std::string &path, const std::string &name, Role role, std::string *secret,
               std::string *error);

}  // namespace tav
