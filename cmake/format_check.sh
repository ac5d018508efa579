#!/bin/sh
# Fails unless every C and C++ file of the folders given (under the source
# root) is laid out as the root's .clang-format says.
#   format_check.sh SOURCE_ROOT FOLDER...
# Without clang-format: a failure under CI, elsewhere skipped (77).
root=$1
shift
. "$(dirname "$0")/skip.sh"
command -v clang-format >/dev/null 2>&1 || tav_missing "clang-format (package clang-format)"
cd "$root" || exit 1
files=$(for d in "$@"; do find "$d" -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' \); done | sort)
[ -n "$files" ] || { echo "format_check: no files under: $*"; exit 1; }
# shellcheck disable=SC2086
if ! out=$(clang-format --dry-run --Werror $files 2>&1); then
  printf '%s\n' "$out" | head -60
  echo "format_check: the files above are not laid out as .clang-format says;"
  echo "  clang-format -i FILE lays one out"
  exit 1
fi
echo "format_check: $(echo "$files" | wc -l) files laid out as .clang-format says ($(clang-format --version))"
