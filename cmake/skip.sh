# Sourced by the test scripts: what a test does when something it needs is
# missing here. Under CI (CI=true) every test must run (the project's
# scripts install every package a test needs, Makefile PKGS_TEST), so it
# fails naming what is missing; elsewhere it prints one line naming it.

# Whether this is a CI run.
tav_under_ci() {
  case "${CI:-}" in
  "" | false | 0) return 1 ;;
  esac
  return 0
}

# tav_missing WHAT: ends the test for want of WHAT (naming its package):
# under CI status 1, elsewhere 77, which the test's registration reports as
# skipped.
tav_missing() {
  if tav_under_ci; then
    echo "FAIL: cannot run under CI: missing $1" >&2
    exit 1
  fi
  echo "SKIPPED: missing $1"
  exit 77
}

# tav_missing_part WHAT: a part of the test cannot run for want of WHAT:
# under CI the test fails, elsewhere one line and the rest goes on.
tav_missing_part() {
  if tav_under_ci; then
    echo "FAIL: cannot run under CI: missing $1" >&2
    exit 1
  fi
  echo "SKIPPED (part): missing $1"
}
