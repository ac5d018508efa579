#include "tools/server/tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tools/proc_util.h"

namespace tav {
namespace {

TEST(Tokens, AddedSecretChecksAndOnlyItsHashIsKept) {
  ScratchDir dir("tokens");
  std::string path = dir.path + "/tokens";
  std::string a, b, err;
  ASSERT_TRUE(token_add(path, "alice", Role::Operate, &a, &err)) << err;
  ASSERT_TRUE(token_add(path, "bob", Role::Read, &b, &err)) << err;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("tav_", 0), 0u);

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(a), std::string::npos) << "a secret in the clear";
  EXPECT_EQ(text.find(a.substr(4)), std::string::npos);

  TokenSet set;
  ASSERT_TRUE(set.load(path, &err)) << err;
  const Token *t = set.check(a);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "alice");
  EXPECT_EQ(t->role, Role::Operate);
  ASSERT_TRUE(set.check(b));
  EXPECT_EQ(set.check(b)->role, Role::Read);
  EXPECT_FALSE(set.check(a + "x"));
  EXPECT_FALSE(set.check(""));
  EXPECT_FALSE(token_add(path, "alice", Role::Admin, &a, &err)) << "a name twice";
}

TEST(Tokens, FileErrorsNameTheLine) {
  ScratchDir dir("tokens");
  const std::string good = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string text;
    std::string error_part;  // empty: loads
  } cases[] = {
      {"# comment\n\nalice admin " + good + "\n", ""},
      {"alice root " + good + "\n", ":1: not a token line"},
      {"alice admin sha256:abc\n", ":1: not a token line"},
      {"alice admin " + good + " extra\n", ":1: not a token line"},
      {"al/ice admin " + good + "\n", ":1: not a token line"},
      {"alice admin " + good + "\nalice read " + good + "\n", ":2: the name alice is taken"},
  };
  for (const Case &c : cases) {
    std::string path = dir.path + "/t";
    std::ofstream(path) << c.text;
    TokenSet set;
    std::string err;
    bool ok = set.load(path, &err);
    EXPECT_EQ(ok, c.error_part.empty()) << c.text << " -> " << err;
    if (!c.error_part.empty()) {
      EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
    }
  }
  TokenSet set;
  std::string err;
  EXPECT_FALSE(set.load(dir.path + "/none", &err));
}

TEST(Tokens, AddAfterAHandEditedLastLine) {
  ScratchDir dir("tokens");
  std::string path = dir.path + "/t";
  std::ofstream(path) << "alice admin sha256:" << std::string(64, '0');  // no newline
  std::string s, err;
  ASSERT_TRUE(token_add(path, "bob", Role::Read, &s, &err)) << err;
  TokenSet set;
  ASSERT_TRUE(set.load(path, &err)) << err;
  EXPECT_EQ(set.tokens().size(), 2u);
  EXPECT_TRUE(set.check(s));
}

TEST(Tokens, BearerHeader) {
  EXPECT_EQ(bearer_secret("Bearer tav_ab").value_or("-"), "tav_ab");
  EXPECT_EQ(bearer_secret("bearer  tav_ab ").value_or("-"), "tav_ab");
  EXPECT_FALSE(bearer_secret("Basic dXNlcjpwdw=="));
  EXPECT_FALSE(bearer_secret("Bearer "));
  EXPECT_FALSE(bearer_secret(""));
}

TEST(Tokens, Roles) {
  for (Role r : {Role::Read, Role::Operate, Role::Admin})
    EXPECT_EQ(role_from_name(role_name(r)), r);
  EXPECT_FALSE(role_from_name("Admin"));
  EXPECT_LT(Role::Read, Role::Operate);
  EXPECT_LT(Role::Operate, Role::Admin);
}

}  // namespace
}  // namespace tav
