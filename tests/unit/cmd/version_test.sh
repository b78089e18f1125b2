#!/usr/bin/env bash
# The version a build reports, made by cmake/version.cmake from the checkout's
# release tags, for each state a checkout can be in; and the order dpkg gives the
# forms, which decides whether installing a newer build counts as an upgrade.
#   version_test.sh <source-root>
set -euo pipefail
SCRIPT=$1/cmake/version.cmake
WORK=$(mktemp -d /tmp/kv-version.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

version_of() { cmake -DKV_SOURCE_DIR="$1" -DKV_BASE_VERSION=0.1.0 -P "$SCRIPT"; }
g() { git -C "$WORK/repo" -c user.name=t -c user.email=t@t -c commit.gpgsign=false -c tag.gpgsign=false "$@"; }
commit() { echo "$1" >>"$WORK/repo/file"; g add file; g commit -q -m "$1"; }
short() { g rev-parse --short=7 HEAD; }

mkdir "$WORK/repo"
g init -q
commit one
commit two
commit three

# Each case: a change to the checkout, then the version it must give.
check() {
  local what=$1 want=$2 got
  got=$(version_of "$WORK/repo")
  [ "$got" = "$want" ] || fail "$what: got '$got', want '$want'"
}
check "no release tag" "0.1.0~untagged.3.g$(short)"
g tag build-42
g tag -a -m "not a release" nightly
check "tags that are no release" "0.1.0~untagged.3.g$(short)"
echo edit >>"$WORK/repo/file"
check "no release tag, uncommitted change" "0.1.0~untagged.3.g$(short).dirty"
g checkout -q -- file
g tag -a -m "release" v1.2.0
check "tagged commit" "1.2.0"
commit four
commit five
check "two commits after the tag" "1.2.0+2.g$(short)"
echo edit >>"$WORK/repo/file"
check "uncommitted change" "1.2.0+2.g$(short).dirty"
g checkout -q -- file
g tag v1.3.0-rc1 HEAD
check "a pre-release tag, the newest" "1.3.0~rc1"

# Sources that are not the top of a checkout: a tarball unpacked on its own, or
# inside some other repository.
mkdir "$WORK/tarball" "$WORK/repo/vendored"
[ "$(version_of "$WORK/tarball")" = "0.1.0+not-from-git" ] || fail "outside git: $(version_of "$WORK/tarball")"
[ "$(version_of "$WORK/repo/vendored")" = "0.1.0+not-from-git" ] || fail "inside another repository: $(version_of "$WORK/repo/vendored")"

# dpkg's order: untagged builds come before the release of their base, builds after a
# tag after it, a dirty tree after its commit.
if command -v dpkg >/dev/null; then
  order=("0.1.0~untagged.3.gaaaaaaa" "0.1.0~untagged.4.gbbbbbbb" "0.1.0" "0.1.0+2.gccccccc"
         "0.1.0+2.gccccccc.dirty" "0.1.0+10.gddddddd" "0.2.0~rc1" "0.2.0~rc1+1.geeeeeee" "0.2.0")
  for ((i = 1; i < ${#order[@]}; i++)); do
    dpkg --compare-versions "${order[i - 1]}" lt "${order[i]}" || fail "dpkg does not order ${order[i - 1]} before ${order[i]}"
  done
fi
echo "versions ok"
