#include "tools/server/tokens.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tav {

namespace {

constexpr std::string_view HASH_PREFIX = "sha256:";
constexpr size_t SECRET_BYTES = 32;
constexpr const char *ROLE_NAMES[] = {"read", "operate", "admin"};

std::string hex_lower(const unsigned char *p, size_t n) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    s += DIGITS[p[i] >> 4];
    s += DIGITS[p[i] & 15];
  }
  return s;
}

bool plain_word(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return true;
}

bool valid_hash(std::string_view h) {
  if (h.substr(0, HASH_PREFIX.size()) != HASH_PREFIX) return false;
  h.remove_prefix(HASH_PREFIX.size());
  if (h.size() != 64) return false;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

const char *role_name(Role r) { return ROLE_NAMES[static_cast<int>(r)]; }

std::optional<Role> role_from_name(std::string_view name) {
  for (int i = 0; i < 3; i++)
    if (name == ROLE_NAMES[i]) return static_cast<Role>(i);
  return std::nullopt;
}

std::string token_hash(std::string_view secret) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(secret.data(), secret.size(), md, &len, EVP_sha256(), nullptr)) return {};
  return std::string(HASH_PREFIX) + hex_lower(md, len);
}

std::string token_new_secret() {
  unsigned char b[SECRET_BYTES];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  return "tav_" + hex_lower(b, sizeof b);
}

std::optional<std::string_view> bearer_secret(std::string_view a) {
  constexpr std::string_view BEARER = "Bearer ";
  if (a.size() <= BEARER.size() || strncasecmp(a.data(), BEARER.data(), BEARER.size()) != 0)
    return std::nullopt;
  a.remove_prefix(BEARER.size());
  while (!a.empty() && a.front() == ' ') a.remove_prefix(1);
  while (!a.empty() && a.back() == ' ') a.remove_suffix(1);
  if (a.empty()) return std::nullopt;
  return a;
}

bool TokenSet::load(const std::string &path, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  std::vector<Token> tokens;
  std::string line;
  for (int n = 1; std::getline(in, line); n++) {
    std::istringstream words(line);
    std::string name, role, hash, extra;
    if (!(words >> name) || name[0] == '#') continue;
    std::optional<Role> r;
    words >> role >> hash;
    if (!(words >> extra) && plain_word(name) && (r = role_from_name(role)) && valid_hash(hash)) {
      for (const Token &t : tokens) {
        if (t.name == name) {
          *error = path + ":" + std::to_string(n) + ": the name " + name + " is taken";
          return false;
        }
      }
      tokens.push_back({name, *r, hash});
      continue;
    }
    *error =
        path + ":" + std::to_string(n) + ": not a token line (NAME read|operate|admin sha256:HEX)";
    return false;
  }
  tokens_ = std::move(tokens);
  return true;
}

const Token *TokenSet::check(std::string_view secret) const {
  std::string h = token_hash(secret);
  const Token *found = nullptr;
  for (const Token &t : tokens_) {
    if (t.hash.size() == h.size() && CRYPTO_memcmp(t.hash.data(), h.data(), h.size()) == 0)
      found = &t;
  }
  return found;
}

bool token_add(const std::string &path, const std::string &name, Role role, std::string *secret,
               std::string *error) {
  if (!plain_word(name)) {
    *error = "a token name is a plain word (letters, digits, - _ . @), at most 64 characters";
    return false;
  }
  TokenSet existing;
  struct stat st {};
  bool exists = stat(path.c_str(), &st) == 0;
  if (exists && !existing.load(path, error)) return false;
  for (const Token &t : existing.tokens()) {
    if (t.name == name) {
      *error = path + ": the name " + name + " is taken";
      return false;
    }
  }
  std::string s = token_new_secret();
  if (s.empty()) {
    *error = "no random bytes from the kernel";
    return false;
  }
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  std::string line;
  if (exists && st.st_size > 0) {
    char last = '\n';
    int rfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd >= 0) {
      if (pread(rfd, &last, 1, st.st_size - 1) != 1) last = '\n';
      close(rfd);
    }
    if (last != '\n') line += '\n';  // a hand-edited file without its last newline
  }
  line += name + " " + role_name(role) + " " + token_hash(s) + "\n";
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (!ok) *error = path + ": " + strerror(errno);
  if (close(fd) != 0 && ok) {
    *error = path + ": " + strerror(errno);
    ok = false;
  }
  if (ok) *secret = s;
  return ok;
}

}  // namespace tav
