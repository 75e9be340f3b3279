#!/usr/bin/env bash
# The Debian package made from this build tree by CPack: its fields, the files it holds
# and where, the licence, the same bytes from a second run, the desktop entry and
# AppStream metadata as their validators see them, and the packaged binary, extracted
# into a throwaway root, showing its window with its icon under Xvfb.
set -euo pipefail
build=$ORMELID_BUILD
fixtures="$ORMELID_SOURCE/tests/fixtures"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/home/run"
mkdir -p "$HOME" && mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
fail() { echo "FAIL: $*" >&2; exit 1; }
app_id=gr.zelkar.ormelid
title="Δημιουργία πιστοποιητικού ΕΔΔΥ"

# Every time in the package is SOURCE_DATE_EPOCH's, as scripts/package sets it.
export SOURCE_DATE_EPOCH=1765000000
make_deb() {
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$1" > "$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log"; fail "cpack failed"; }
  local debs=("$1"/ormelid_*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single package in: $(ls "$1")"
  echo "${debs[0]}"
}
deb=$(make_deb "$work/out")

# Fields: the linked libraries' packages come from shlibdeps, beside p11-kit's modules
# (the proxy module the program loads) and OpenSC's module as a recommendation.
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = ormelid ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for dependency in p11-kit-modules libqt5widgets5 libqt5keychain1 libcurl4 libssl3 libc6; do
  grep -Eq "(^|, )$dependency( \(|,|$)" <<< "$depends" || fail "Depends lacks $dependency: $depends"
done
grep -Eq "(^|, )opensc-pkcs11(,|$)" <<< "$(field Recommends)" || fail "Recommends: $(field Recommends)"

# The files, each in its place and nothing under a build or home path.
dpkg-deb --contents "$deb" | awk '{ print $NF }' | sed 's|^\./|/|' > "$work/contents"
expected=(/usr/bin/ormelid
  "/usr/share/applications/$app_id.desktop"
  "/usr/share/metainfo/$app_id.metainfo.xml"
  /usr/share/icons/hicolor/scalable/apps/ormelid.svg
  /usr/share/man/man1/ormelid.1.gz
  /usr/share/doc/ormelid/copyright
  /usr/share/doc/ormelid/changelog.gz)
sizes=(16 22 24 32 48 64 128 256 512)
for size in "${sizes[@]}"; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/ormelid.png")
done
for file in "${expected[@]}"; do
  grep -qx "$file" "$work/contents" || fail "$file not in the package: $(cat "$work/contents")"
done
grep -v '^/usr/' "$work/contents" | grep -vx '/' && fail "files outside /usr"

root="$work/root"
dpkg-deb --extract "$deb" "$root"

# The same build gives the same bytes, whatever the files' times in the build tree.
find "$build/ui/program/ormelid" "$build/packaging" -type f -exec touch {} +
cmp "$deb" "$(make_deb "$work/again")" || fail "a second package from the same build differs"
times=$( (TZ=UTC ar tv "$deb" | awk '{ print $4, $5, $6, $7 }'; dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv --full-time \
  | awk '{ print $4, $5 }') | sort -u)
expected_times="$( (LC_ALL=C date -u -d @$SOURCE_DATE_EPOCH '+%b %e %H:%M %Y' | awk '{ $1 = $1; print }'; \
  date -u -d @$SOURCE_DATE_EPOCH '+%F %T') | sort -u)"
[ "$times" = "$expected_times" ] || fail "times in the package: $times"

# The licence, for people and for tools.
copyright="$root/usr/share/doc/ormelid/copyright"
for line in 'Comment: SPDX-License-Identifier: EUPL-1.2' 'License: EUPL-1.2' \
            ' EUROPEAN UNION PUBLIC LICENCE v. 1.2'; do
  grep -qxF "$line" "$copyright" || fail "copyright lacks \"$line\""
done
grep -qF '<project_license>EUPL-1.2</project_license>' "$root/usr/share/metainfo/$app_id.metainfo.xml" \
  || fail "the metadata names no licence"

# cmake --install puts the same files in the same places.
DESTDIR="$work/installed" cmake --install "$build" --prefix /usr > "$work/install.log" 2>&1 \
  || { cat "$work/install.log"; fail "cmake --install failed"; }
diff <(cd "$root" && find . -type f | sort) <(cd "$work/installed" && find . -type f | sort) \
  || fail "cmake --install and the package differ"
for size in "${sizes[@]}"; do
  got=$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/${size}x${size}/apps/ormelid.png")
  [ "$got" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $got"
done

# The desktop entry and the metadata as their validators and a menu see them.
desktop="$root/usr/share/applications/$app_id.desktop"
desktop-file-validate "$desktop" > "$work/validate.txt" 2>&1 || { cat "$work/validate.txt"; fail "desktop-file-validate"; }
[ ! -s "$work/validate.txt" ] || { cat "$work/validate.txt"; fail "desktop-file-validate has remarks"; }
# Names in English for every language, in Greek for Greek.
for key in Name GenericName Comment; do
  grep -q "^$key=[A-Za-z]" "$desktop" || fail "desktop entry's $key is not in English: $(grep "^$key=" "$desktop")"
  grep -q "^$key\[el\]=." "$desktop" || fail "desktop entry has no $key[el]"
done
grep -qx "Name\[el\]=$title" "$desktop" || fail "desktop entry's Greek Name: $(grep '^Name\[el\]=' "$desktop")"
grep -qx 'Exec=ormelid' "$desktop" || fail "desktop entry's Exec: $(grep ^Exec= "$desktop")"
grep -qx 'Icon=ormelid' "$desktop" || fail "desktop entry's Icon: $(grep ^Icon= "$desktop")"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" > "$work/appstream.txt" 2>&1 \
  || { cat "$work/appstream.txt"; fail "appstreamcli validate"; }
appstreamcli validate-tree --no-net "$root" > "$work/appstream-tree.txt" 2>&1 \
  || { cat "$work/appstream-tree.txt"; fail "appstreamcli validate-tree"; }
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/ormelid.1.gz" > "$work/man.txt" 2> "$work/man-warnings.txt"
[ ! -s "$work/man-warnings.txt" ] || { cat "$work/man-warnings.txt"; fail "man page warnings"; }
grep -q '^NAME' "$work/man.txt" || fail "man page does not render: $(head "$work/man.txt")"

# The packaged binary starts and shows its window; its log goes to the working folder.
# SoftHSM2, registered with p11-kit on this machine, gets an empty token store.
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
  "$work/tokens" > "$work/softhsm2.conf" && mkdir "$work/tokens"
export SOFTHSM2_CONF="$work/softhsm2.conf"
mkdir "$work/run"
xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 800x600x24" bash -c '
  cd "$1"
  "$2" > stdout.txt 2> stderr.txt & pid=$!
  "$3" wait "$4" 30 || { kill $pid; cat stderr.txt >&2; exit 11; }
  "$3" icon-sizes "$4" > icon-sizes.txt || { kill $pid; echo "the window has no icon" >&2; exit 14; }
  "$3" close-until-gone "$4" 30 || { kill $pid; echo "the window did not close" >&2; exit 12; }
  for i in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && { kill -9 $pid; echo "the program did not end" >&2; exit 13; }
  wait $pid
' _ "$work/run" "$root/usr/bin/ormelid" "$fixtures/x11_window.py" "$title" \
  || fail "the packaged program ended with status $? ($(cat "$work/run/stderr.txt" 2>/dev/null))"
[ -s "$work/run/keygen.log" ] || fail "no keygen.log in the working folder"
for size in 16x16 32x32 48x48 256x256; do
  grep -qx "$size" "$work/run/icon-sizes.txt" || fail "the window's icon lacks $size: $(cat "$work/run/icon-sizes.txt")"
done
echo "deb: passed"
