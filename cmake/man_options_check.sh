#!/bin/sh
# Fails when a program's --help names an option that its manual page does
# not: the pages are written by hand and must follow the programs. A --help
# that fails, or prints nothing on standard output, fails too: it would name
# no option and so pass whatever the page says.
#
# usage: man_options_check.sh PROGRAM PAGE [PROGRAM PAGE]...
status=0
while [ $# -ge 2 ]; do
  prog=$1 page=$2
  shift 2
  if ! help=$("$prog" --help 2>/dev/null); then
    echo "$(basename "$prog") --help failed"; status=1; continue
  fi
  if ! printf '%s' "$help" | grep -q -- '--[a-z]'; then
    echo "$(basename "$prog") --help names no option"; status=1; continue
  fi
  for opt in $(printf '%s\n' "$help" | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
    roff=$(printf '%s' "$opt" | sed 's/-/\\\\-/g')
    grep -q -- "$roff" "$page" || { echo "$page: lacks $opt of $(basename "$prog") --help"; status=1; }
  done
done
exit $status
