# What the installer tests share, sourced by each: a work folder and a wine prefix of
# their own under a private home, a virtual display that the rest of the test runs in,
# and the helpers that look at what an installation left. Set before sourcing:
#   ORMELID_SOURCE, ORMELID_BUILD   the source tree and the Windows build (environment)
#   ORMELID_PACKAGES                the packages of windows.packages (make_packages.sh)
# A test calls in_display "$@" first: outside the display it sets everything up, runs
# the test script again inside the display and exits with its status; inside, it
# returns with $work set.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
title="Δημιουργία πιστοποιητικού ΕΔΔΥ"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
settings_key='HKEY_CURRENT_USER\Software\ZELKAR\ormelid'
machine_uninstall_key='HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall\ormelid'
user_uninstall_key='HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Uninstall\ormelid'
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$ORMELID_BUILD/CMakeCache.txt")
packages=${ORMELID_PACKAGES:-$ORMELID_BUILD/windows-packages}

in_display() {
  if [ "${1:-}" = --in-display ]; then
    work=$2
    mkdir -p "$WINEPREFIX"
    "$wineserver" -p
    timeout 120 "$wine" wineboot --init > /dev/null 2>&1 || fail "wineboot"
    return 0
  fi
  work=$(mktemp -d /tmp/ormelid-installer-test.XXXXXX)
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
  export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/home/run"
  mkdir -p "$HOME" && mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY
  # No menu entries of the host's desktop for the shortcuts: winemenubuilder stays off.
  export WINEPREFIX="$work/wine" WINEDEBUG=-all LC_ALL=C.UTF-8
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  trap '"$wineserver" -k 2> /dev/null || true; rm -rf "$work"' EXIT
  local status=0
  xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 1024x600x24" \
    bash "$0" --in-display "$work" "$@" || status=$?
  # wine's own processes end before the display does.
  [ "$status" -eq 0 ] && echo "$(basename "$0" .sh): passed"
  exit "$status"
}

# The packages of NAME/ (current, older or newer), which windows.packages made.
package_of() {
  [ -f "$packages/$1/files.txt" ] || fail "no packages in $packages/$1 (the test windows.packages makes them)"
  echo "$packages/$1"
}
winepath_w() { echo "Z:${1//\//\\}"; }
unix_path() { "$wine" winepath -u "$1" 2> /dev/null; }
profile_folder() { unix_path "$("$wine" cmd /c echo %USERPROFILE% | tr -d '\r')"; }
# A bounded wait: until COMMAND succeeds, at most SECONDS.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
# Whether ormelid.exe runs in this test's wine prefix (not in another test's).
program_runs() {
  local pid
  for pid in $(pgrep -f 'ormelid\.exe' || true); do
    tr '\0' '\n' 2> /dev/null < "/proc/$pid/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}
program_ended() { ! program_runs; }
# The values of a registry key, exported by regedit (UTF-16), as NAME=VALUE lines;
# expandable strings (hex(2), as Windows Installer writes them) as their text.
registry_values() {
  local out=$work/export.reg
  rm -f "$out"
  "$wine" regedit /E "$(winepath_w "$out")" "$1" > /dev/null 2>&1 || true
  [ -f "$out" ] || return 0
  /usr/bin/python3 - "$out" << 'EOF'
import re, sys
text = re.sub(r"\\\r?\n\s*", "", open(sys.argv[1], encoding="utf-16").read())
for name, value in re.findall(r'^"([^"]+)"=(.*)$', text, re.M):
    if value.startswith('"'):
        value = value[1:-1].replace('\\"', '"').replace("\\\\", "\\")
    elif value.startswith("hex(2):"):
        value = bytes.fromhex(value[7:].replace(",", "")).decode("utf-16-le").rstrip("\0")
    print(f"{name}={value}")
EOF
}
registry_key_gone() { [ -z "$(registry_values "$1")" ]; }
# Fails unless every NAME=VALUE line given is among the key's values.
expect_values() {
  local key=$1 line
  shift
  registry_values "$key" > "$work/values.txt"
  for line in "$@"; do
    grep -qxF "$line" "$work/values.txt" || fail "$key: no $line in: $(cat "$work/values.txt")"
  done
}
# The files under FOLDER, one relative path a line, sorted.
file_list() { (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort); }
# Fails unless FOLDER holds exactly the files of a package's stage (and EXTRA, one name
# a line), each byte for byte as staged.
expect_installed() {
  local folder=$1 package=$2 extra=${3:-} file
  (cat "$package/files.txt"; [ -z "$extra" ] || printf '%s\n' "$extra") | LC_ALL=C sort > "$work/expected.txt"
  file_list "$folder" > "$work/installed.txt"
  diff "$work/expected.txt" "$work/installed.txt" >&2 || fail "the files in $folder differ from $(basename "$package")'s"
  while read -r file; do
    cmp -s "$package/stage/$file" "$folder/$file" || fail "$file differs from $(basename "$package")'s staged copy"
  done < "$package/files.txt"
}
# Fails unless the shortcut (its Windows path) starts the program in PROGRAM_FOLDER (a
# Windows path) in the user's profile folder, with the icon given (default the
# program's own) and the working folder given (default %USERPROFILE%).
expect_shortcut() {
  local shortcut program_folder=$2 icon=${3:-$2\\ormelid.exe} working_dir=${4:-%USERPROFILE%} line
  shortcut=$(unix_path "$1")
  [ -f "$shortcut" ] || fail "no Start-menu entry $1"
  /usr/bin/python3 "$ORMELID_SOURCE/tests/windows/shell_link.py" "$shortcut" > "$work/shortcut.txt"
  for line in "target=$program_folder\\ormelid.exe" "working_dir=$working_dir" "icon=$icon" "icon_index=0"; do
    grep -qxF "$line" "$work/shortcut.txt" || fail "shortcut: no $line in: $(cat "$work/shortcut.txt")"
  done
}
# Starts the program through its Start-menu entry (its Windows path), as a user starts
# it: the window shows, and the log is written in the profile folder, not in the
# program's folder (a Unix path).
start_through() {
  local shortcut=$1 program_folder=$2 profile
  profile=$(profile_folder)
  rm -f "$profile/keygen.log"
  "$wine" start "$shortcut" || fail "the shortcut did not start"
  wait_for 60 xdotool search --onlyvisible --name "^$title\$" > /dev/null 2>&1 || fail "no window \"$title\""
  [ -f "$profile/keygen.log" ] || fail "no keygen.log in the profile folder"
  [ ! -e "$program_folder/keygen.log" ] || fail "keygen.log written beside the program"
}
# Closes the program's window as a window manager does, and waits for it to end.
close_program() {
  "$ORMELID_SOURCE/tests/fixtures/x11_window.py" close-until-gone "$title" 30 || fail "the window did not close"
  wait_for 30 program_ended || fail "the program did not end"
}
