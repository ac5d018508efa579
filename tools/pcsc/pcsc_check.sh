#!/bin/sh
# The PC/SC bridge end to end, with tools not written here: a pcscd of its
# own with the virtual reader driver, in private mount and network
# namespaces (pcscd's socket path is fixed under /run, so /run is a tmpfs of
# the namespace; the machine's own pcscd is never touched), a simulated
# board, the daemon, the server and tav_pcsc; then pcsc_scan, a pyscard
# script and scriptor against the readers.
#   pcsc_check.sh BUILD_DIR WORK_DIR [--bench]
# With --bench it prints the round trip of a SELECT and a READ BINARY
# through PC/SC and the whole chain instead of checking.
set -eu
. "$(dirname "$0")/../../cmake/skip.sh"
for tool in pcscd:pcscd pcsc_scan:pcsc-tools scriptor:pcsc-tools openssl:openssl; do
  command -v "${tool%:*}" >/dev/null || tav_missing "${tool%:*} (package ${tool#*:})"
done
[ -e /usr/lib/pcsc/drivers/serial/libifdvpcd.so ] ||
  tav_missing "pcscd's virtual reader driver (package vsmartcard-vpcd)"
/usr/bin/python3 -c 'import smartcard' 2>/dev/null || tav_missing "pyscard (package python3-pyscard)"
if [ "${TAV_PCSC_NS:-}" != 1 ]; then
  export TAV_PCSC_NS=1
  if [ "$(id -u)" = 0 ]; then userns=; else userns=--map-root-user; fi
  unshare $userns --mount --net true 2>/dev/null ||
    tav_missing "mount and network namespaces of our own (root, or unprivileged user namespaces)"
  exec unshare $userns --mount --net --propagation private -- "$0" "$@"
fi
mount -t tmpfs tmpfs /run
ip link set lo up
exec /usr/bin/python3 "$(dirname "$0")/pcsc_check.py" "$@"
