#!/bin/sh
# Fails when a program's --help names an option that its manual page does
# not: the pages are written by hand and must follow the programs.
#
# usage: man_options_check.sh PROGRAM PAGE [PROGRAM PAGE]...
status=0
while [ $# -ge 2 ]; do
  prog=$1 page=$2
  shift 2
  for opt in $("$prog" --help 2>&1 | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
    roff=$(printf '%s' "$opt" | sed 's/-/\\\\-/g')
    grep -q -- "$roff" "$page" || { echo "$page: lacks $opt of $(basename "$prog") --help"; status=1; }
  done
done
exit $status
