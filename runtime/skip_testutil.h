// What a test does when it cannot run here (a package or a kernel feature
// it needs is missing). Under CI (CI=true) every test must run: the
// project's scripts install every package a test needs (Makefile
// PKGS_TEST), so a test that cannot run fails, saying why. Elsewhere it is
// skipped with one line that says why.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <string>

namespace tavtest {

inline bool under_ci() {
  const char *ci = getenv("CI");
  return ci && *ci && strcmp(ci, "false") != 0 && strcmp(ci, "0") != 0;
}

}  // namespace tavtest

// Ends the test, which cannot run for the reason why (naming the missing
// package where one is missing).
#define TAV_SKIP(why)                                                                             \
  do {                                                                                            \
    std::string tav_why_ = (why);                                                                 \
    if (tavtest::under_ci()) {                                                                    \
      FAIL() << "cannot run under CI: " << tav_why_;                                              \
    } else {                                                                                      \
      fprintf(stderr, "SKIPPED %s: %s\n",                                                         \
              ::testing::UnitTest::GetInstance()->current_test_info()->name(), tav_why_.c_str()); \
      GTEST_SKIP() << tav_why_;                                                                   \
    }                                                                                             \
  } while (0)
