#!/bin/sh
# Fails when a test skips past the skip policy: every C++ test skips through
# TAV_SKIP (runtime/skip_testutil.h) and every test script through
# cmake/skip.sh, which fail under CI and print one line elsewhere.
#   skip_check.sh SOURCE_ROOT
cd "$1" || exit 1
found=$(grep -rn --include='*.cc' --include='*.h' 'GTEST_SKIP' runtime gpio link sim panel app tools fuzz bench |
  grep -v '^runtime/skip_testutil.h:')
found="$found$(grep -rln --include='*.sh' -E '^[^#]*exit 77' cmake tools bench | grep -v '^cmake/skip.sh$')"
if [ -n "$found" ]; then
  printf '%s\n' "$found"
  echo "skip_check: the places above skip a test past TAV_SKIP or cmake/skip.sh (which fail under CI)"
  exit 1
fi
echo "skip_check: every skip goes through the policy"
