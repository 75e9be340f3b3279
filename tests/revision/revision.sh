#!/usr/bin/env bash
# The revision that a build writes for the About window: the first 8 hexadecimal
# digits of the commit in a git checkout, a new commit seen at the next build, and
# nothing (the window then says the build is outside git) in a plain folder or in a
# folder that only lies inside some other checkout.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
revision_of() {
  cmake -DSOURCE="$1" -DOUTPUT="$work/revision.h" -P "$script"
  sed -n 's/^#define ORMELID_REVISION "\(.*\)"$/\1/p' "$work/revision.h"
}

mkdir "$work/plain"
[ -z "$(revision_of "$work/plain")" ] || fail "a plain folder gave a revision: $(cat "$work/revision.h")"

git init -q "$work/repo"
export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t
git -C "$work/repo" commit -q --allow-empty -m one
head=$(git -C "$work/repo" rev-parse HEAD)
[ "$(revision_of "$work/repo")" = "${head:0:8}" ] || fail "expected ${head:0:8}: $(cat "$work/revision.h")"
stamp=$(stat -c %Y.%y "$work/revision.h")
sleep 1
revision_of "$work/repo" > /dev/null
[ "$(stat -c %Y.%y "$work/revision.h")" = "$stamp" ] || fail "an unchanged revision rewrote the file"
git -C "$work/repo" commit -q --allow-empty -m two
head=$(git -C "$work/repo" rev-parse HEAD)
[ "$(revision_of "$work/repo")" = "${head:0:8}" ] || fail "the new commit was not seen: $(cat "$work/revision.h")"

mkdir "$work/repo/unpacked"
[ -z "$(revision_of "$work/repo/unpacked")" ] || fail "a folder inside another checkout gave a revision"
echo "revision: passed"
