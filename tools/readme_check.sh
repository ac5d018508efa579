#!/usr/bin/env bash
# The top README's "Running it by hand" block, taken out of the README and
# run as written, in order, against a built tree: every command must succeed
# and nothing may be left running. Run it in a network namespace of its own
# (cmake/netns-run): the daemon binds its fixed ports. /tmp is made private
# where a mount namespace can be had, so the block's /tmp/b meets no other
# run; elsewhere /tmp/b is moved into the work folder.
#
# usage: tools/readme_check.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -u
src=$(cd "${1:?source dir}" && pwd)
build=$(cd "${2:?build dir}" && pwd)
work=${3:?work dir}
fail() { echo "readme_check: $*" >&2; exit 1; }

block=$(awk '/^### Running it by hand/ { found = 1; next }
             found && /^```sh$/ { inside = 1; next }
             inside && /^```$/ { exit }
             inside { print }' "$src/README.md")
[ -n "$block" ] || fail "no sh block under \"Running it by hand\" in README.md"
case "$block" in "make build && "*) ;; *) fail "the block does not start with make build" ;; esac

rm -rf "$work"
mkdir -p "$work/tree/build"
ln -s "$build" "$work/tree/build/native"

if [ -z "${READMECHECK_PRIVATE_TMP:-}" ] && case "$src$build$work" in /tmp/*) false ;; *) true ;; esac &&
   unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private env READMECHECK_PRIVATE_TMP=1 \
    sh -c 'mount -t tmpfs tmpfs /tmp && exec "$0" "$@"' "$0" "$src" "$build" "$work"
fi
if [ -z "${READMECHECK_PRIVATE_TMP:-}" ]; then
  block=${block//\/tmp\/b/$work/b}
fi

# The tree is built already: the block's make build has nothing to do.
cat > "$work/block.sh" <<SCRIPT
make() { [ "\$*" = build ] || { echo "make \$* is not the block's" >&2; return 1; }; }
set -eE
trap 'echo "readme_check: failed: \$BASH_COMMAND" >&2' ERR
# A block that fails half-way leaves nothing running either.
trap 'set +e; left=\$(jobs -pr); [ -z "\$left" ] || { kill \$left; wait; }' EXIT
$block
SCRIPT
cd "$work/tree"
timeout 120 bash "$work/block.sh" > "$work/out" 2>&1 &
runner=$!
wait "$runner"
status=$?
cat "$work/out"
[ "$status" = 0 ] || fail "the block failed with status $status"
grep -q "8 channels, 8 read, 8 matched the card file" "$work/out" || fail "the inventory did not match every card"
# Everything the block started ran in its folder.
for p in /proc/[0-9]*; do
  [ "${p#/proc/}" != "$$" ] && [ "$(readlink "$p/cwd" 2>/dev/null)" = "$work/tree" ] || continue
  fail "left running: ${p#/proc/} $( (tr '\0' ' ' < "$p/cmdline") 2>/dev/null)"
done
echo "1 passed, 0 failed"
