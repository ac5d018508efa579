#!/bin/sh
# Fails unless every manual page given renders without a warning, both in
# mandoc's strict check and in groff with every warning on (as man -l does).
status=0
for page in "$@"; do
  out=$(mandoc -T lint -W warning "$page" 2>&1) || { echo "$out"; status=1; }
  out=$(groff -ww -man -Tutf8 -z "$page" 2>&1)
  [ -z "$out" ] || { echo "$page: groff: $out"; status=1; }
  # Every page names itself in its NAME section and title.
  name=$(basename "$page" | sed 's/\.[0-9]$//')
  grep -q "^$name \\\\- " "$page" || { echo "$page: NAME does not start with '$name \\-'"; status=1; }
done
exit $status
