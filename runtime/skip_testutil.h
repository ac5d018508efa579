// What a test does when something it needs is missing on this machine.
// Under CI (CI=true) every test must run: the project's scripts install
// every package a test needs (Makefile PKGS_TEST), so a missing one is a
// failure that names it. Elsewhere the test is skipped with one line that
// names it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>

namespace tavtest {

inline bool under_ci() {
  const char *ci = getenv("CI");
  return ci && *ci && strcmp(ci, "false") != 0 && strcmp(ci, "0") != 0;
}

}  // namespace tavtest

// Ends the test for want of what (a package, a kernel feature), saying why.
#define TAV_MISSING(what)                                                                \
  do {                                                                                   \
    std::string tav_missing_ = (what);                                                   \
    if (tavtest::under_ci()) {                                                           \
      FAIL() << "missing under CI: " << tav_missing_ << " (make deps-test installs it)"; \
    } else {                                                                             \
      fprintf(stderr, "SKIPPED %s: missing %s\n",                                        \
              ::testing::UnitTest::GetInstance()->current_test_info()->name(),           \
              tav_missing_.c_str());                                                     \
      GTEST_SKIP() << "missing " << tav_missing_;                                        \
    }                                                                                    \
  } while (0)
