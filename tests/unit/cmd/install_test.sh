#!/usr/bin/env bash
# `make install PREFIX=... DESTDIR=...` from the source tree, with an already
# configured build tree, lays out the installed files under DESTDIR/PREFIX and
# nothing outside it.
#   install_test.sh <source-root> <build-tree> <version>
set -euo pipefail
SRC=$1 TREE=$2 VERSION=$3
STAGE=$(mktemp -d /tmp/kv-install.XXXXXX)
trap 'rm -rf "$STAGE"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

make -s -C "$SRC" install BUILD_RELEASE="$TREE" PREFIX=/opt/kv DESTDIR="$STAGE" >"$STAGE.log" 2>&1 || {
  cat "$STAGE.log" >&2; rm -f "$STAGE.log"; fail "make install"; }
rm -f "$STAGE.log"

ROOT=$STAGE/opt/kv
for f in bin/kestrova bin/kestrova-replay; do
  [ -f "$ROOT/$f" ] && [ -x "$ROOT/$f" ] || fail "$f missing or not executable"
done
MAN=$ROOT/share/man/man1/kestrova.1
[ -f "$MAN" ] || fail "share/man/man1/kestrova.1 missing"
# Only the PREFIX tree, and only what is meant to be installed.
[ "$(ls "$STAGE")" = opt ] || fail "files outside PREFIX: $(ls "$STAGE")"
extra=$(cd "$ROOT" && find . -type f | grep -v -e '^./bin/kestrova$' -e '^./bin/kestrova-replay$' \
  -e '^./share/man/man1/kestrova.1$' -e '^./share/kestrova/contrib/' || true)
[ -z "$extra" ] || fail "unexpected files: $extra"

# The installed binary answers with the project's version; the manual page carries it
# and renders without warnings.
[ "$("$ROOT/bin/kestrova" --version)" = "kestrova $VERSION" ] || fail "--version: $("$ROOT/bin/kestrova" --version)"
grep -q "kestrova $VERSION" "$MAN" || fail "version missing in the manual page"
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$MAN" 2>&1)
  [ -z "$warnings" ] || fail "manual page warnings: $warnings"
  rendered=$(groff -man -Tutf8 "$MAN" 2>/dev/null | sed 's/.\x08//g')
  for want in "--help" "--version" "NO_COLOR" "Shift-Tab" "TERM"; do
    grep -q -- "$want" <<<"$rendered" || fail "manual page lacks $want"
  done
fi
echo "install layout ok"
