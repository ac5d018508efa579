#!/usr/bin/env bash
# Builds the Debian packages of the build tree BUILD with CPack into a fresh
# folder and checks them: file names, control fields and dependencies
# (dpkg-deb -I), contents (dpkg-deb -c), conffiles and maintainer scripts
# that enable nothing, the installed paths inside the unit, and no lintian
# error.
#
# usage: deb_check.sh BUILD ARCH VERSION PACKAGE...
set -u
build=$1 arch=$2 version=$3
shift 3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" > "$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; echo "FAIL: cpack" >&2; exit 1; }

# field PKG NAME: the control field NAME of the package file.
field() { dpkg-deb -f "$1" "$2"; }

for pkg in "$@"; do
  deb=$tmp/out/${pkg}_${version}_${arch}.deb
  [ -f "$deb" ] || { fail "no $deb: $(ls "$tmp/out")"; continue; }
  [ "$(field "$deb" Package)" = "$pkg" ] || fail "$pkg: Package $(field "$deb" Package)"
  [ "$(field "$deb" Version)" = "$version" ] || fail "$pkg: Version $(field "$deb" Version)"
  [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$pkg: Architecture $(field "$deb" Architecture)"
  [ -n "$(field "$deb" Maintainer)" ] && [ -n "$(field "$deb" Description)" ] || fail "$pkg: no Maintainer or Description"
  dpkg-deb -I "$deb" > "$tmp/$pkg.info" || fail "$pkg: dpkg-deb -I"
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' > "$tmp/$pkg.files" || fail "$pkg: dpkg-deb -c"
  depends=$(field "$deb" Depends)

  # Nothing outside /usr, except configuration in /etc.
  grep -vE '^/(usr|etc)(/|$)|^$' "$tmp/$pkg.files" && fail "$pkg: files outside /usr and /etc"

  # Enabling nothing: no maintainer script that enables or starts a unit
  # or the start script. The units it installs or removes are read again
  # where systemd runs (daemon-reload after configure and remove), and the
  # scripts succeed where it does not.
  dpkg-deb -e "$deb" "$tmp/$pkg.control"
  grep -hE 'systemctl|update-rc.d|invoke-rc.d|deb-systemd' "$tmp/$pkg.control"/{preinst,postinst,prerm,postrm} 2>/dev/null |
    grep -vxE '[[:space:]]*systemctl --system daemon-reload >/dev/null \|\| true' &&
    fail "$pkg: a maintainer script does more with the service manager than daemon-reload"
  mkdir -p "$tmp/stub"
  printf '#!/bin/sh\necho "$*" >> %s/systemctl.calls\n' "$tmp" > "$tmp/stub/systemctl"
  chmod +x "$tmp/stub/systemctl"
  for script in "postinst configure" "postrm remove"; do
    name=${script% *}
    grep -q 'systemctl --system daemon-reload' "$tmp/$pkg.control/$name" ||
      fail "$pkg: $name does not have the units read again"
    rm -f "$tmp/systemctl.calls"
    PATH=$tmp/stub:$PATH sh "$tmp/$pkg.control/$name" "${script#* }" || fail "$pkg: $script failed"
    if [ -d /run/systemd/system ]; then
      [ "$(cat "$tmp/systemctl.calls" 2>/dev/null)" = "--system daemon-reload" ] ||
        fail "$pkg: $script called: $(cat "$tmp/systemctl.calls" 2>/dev/null)"
    else
      [ -e "$tmp/systemctl.calls" ] && fail "$pkg: $script called systemctl without systemd"
    fi
  done

  case $pkg in
  tav-sim)
    expect="/usr/sbin/tav_sim /etc/init.d/tav_sim /etc/default/tav_sim /etc/logrotate.d/tav_sim
      /usr/lib/systemd/system/tav_sim.service /usr/share/man/man8/tav_sim.8.gz
      /usr/share/doc/tav-sim/copyright /usr/share/doc/tav-sim/changelog.gz"
    [ "$(sort "$tmp/$pkg.control/conffiles")" = "$(printf '/etc/default/tav_sim\n/etc/init.d/tav_sim\n/etc/logrotate.d/tav_sim')" ] ||
      fail "tav-sim: conffiles: $(cat "$tmp/$pkg.control/conffiles")"
    # The daemon links libc (and at most the C++ runtime), or nothing when
    # static.
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/sbin/tav_sim > "$tmp/tav_sim"
    if ! readelf -d "$tmp/tav_sim" | grep -q NEEDED; then
      [ -z "$depends" ] || fail "tav-sim: a static daemon depends on: $depends"
    else
      echo "$depends" | grep -q 'libc6 (>=' || fail "tav-sim: Depends lacks libc6: $depends"
    fi
    unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/tav_sim.service)
    echo "$unit" | grep -qx 'ExecStart=/usr/sbin/tav_sim $TAV_SIM_ARGS' || fail "tav-sim: the unit's ExecStart"
    echo "$unit" | grep -qx 'EnvironmentFile=-/etc/default/tav_sim' || fail "tav-sim: the unit's default file"
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/init.d/tav_sim |
      grep -qx 'DAEMON=${TAV_SIM_BIN:-/usr/sbin/tav_sim}' || fail "tav-sim: the start script's daemon"
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/logrotate.d/tav_sim |
      grep -qx '/var/log/tav_sim.log {' || fail "tav-sim: the log's rotation names another file"
    ;;
  tav-sim-tools)
    expect="/usr/bin/tav_board /usr/bin/syscfg /usr/bin/tav_server /usr/bin/tav_demo /usr/bin/tav_pcsc
      /usr/sbin/syscfgd /usr/share/man/man1/tav_pcsc.1.gz
      /usr/lib/systemd/system/tav-board@.service /usr/lib/systemd/system/tav-sim@.service
      /usr/lib/systemd/system/tav-server.service
      /usr/share/man/man1/tav_board.1.gz /usr/share/man/man1/syscfg.1.gz /usr/share/man/man1/tav_server.1.gz
      /usr/share/man/man1/tav_demo.1.gz /usr/share/man/man8/syscfgd.8.gz
      /usr/share/doc/tav-sim-tools/copyright"
    echo "$depends" | grep -q "tav-sim (= $version)" || fail "tav-sim-tools: Depends lacks tav-sim: $depends"
    [ "$(field "$deb" Recommends)" = "pcscd, vsmartcard-vpcd" ] ||
      fail "tav-sim-tools: Recommends: $(field "$deb" Recommends)"
    [ "$(field "$deb" Suggests)" = "tshark" ] || fail "tav-sim-tools: Suggests: $(field "$deb" Suggests)"
    echo "$depends" | grep -q 'libosmogsm' || fail "tav-sim-tools: Depends lacks libosmogsm: $depends"
    echo "$depends" | grep -q 'libsqlite3' && echo "$depends" | grep -q 'libpq5' || fail "tav-sim-tools: Depends lacks the registry's libsqlite3 and libpq5: $depends"
    grep -q '^/usr/share/man/man8/tav_sim.8.gz$' "$tmp/$pkg.files" && fail "tav-sim-tools: holds the daemon's page"
    # The Wireshark dissector, where the tree installs one.
    if grep -q tav_sim.lua "$build/tools/wireshark/cmake_install.cmake" 2>/dev/null; then
      grep -qE '^/usr/lib/([^/]+/)?wireshark/plugins/tav_sim.lua$' "$tmp/$pkg.files" || fail "tav-sim-tools: lacks the Wireshark dissector"
    fi
    ;;
  *) expect="" ;;
  esac
  for f in $expect; do
    grep -qxF "$f" "$tmp/$pkg.files" || fail "$pkg: lacks $f"
  done

  # lintian: errors fail, the rest is shown.
  lintian --tag-display-limit 0 "$deb" > "$tmp/$pkg.lintian" 2>&1
  grep -E '^[EW]: ' "$tmp/$pkg.lintian"
  grep -q '^E: ' "$tmp/$pkg.lintian" && fail "$pkg: lintian errors"
done
[ $status -eq 0 ] && echo "packages ok: $*"
exit $status
