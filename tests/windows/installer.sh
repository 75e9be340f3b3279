#!/usr/bin/env bash
# The Windows installer, made by scripts/package-windows from this build's ormelid.exe
# and run under wine in a prefix of its own: a silent install puts the program, its DLLs
# and plugins in Program Files, a Start-menu entry that starts it in the user's profile
# folder and an Add/Remove Programs entry; the program, started through that entry,
# shows its window and writes its log in the profile folder; the silent uninstall
# removes all that was installed and leaves the user's settings and files.
#   installer.sh            (ORMELID_SOURCE and ORMELID_BUILD in the environment)
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
title="Δημιουργία πιστοποιητικού ΕΔΔΥ"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
program_files='C:\Program Files\ormelid'
start_menu='C:\ProgramData\Microsoft\Windows\Start Menu\Programs'
uninstall_key='HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall\ormelid'
settings_key='HKEY_CURRENT_USER\Software\ZELKAR\ormelid'

# Everything wine does happens in the virtual display; the rest of the script below
# this part runs there, called back with the installer and the work folder.
if [ "${1:-}" != --in-display ]; then
  work=$(mktemp -d /tmp/ormelid-installer-test.XXXXXX)
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
  export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/home/run"
  mkdir -p "$HOME" && mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY
  # No menu entries of the host's desktop for the shortcut: winemenubuilder stays off.
  export WINEPREFIX="$work/wine" WINEDEBUG=-all LC_ALL=C.UTF-8
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  trap '"$wineserver" -k 2> /dev/null || true; rm -rf "$work"' EXIT
  "$ORMELID_SOURCE/scripts/package-windows" --from "$ORMELID_BUILD" "$work/package" > "$work/package.log" 2>&1 \
    || { cat "$work/package.log"; fail "package-windows failed"; }
  installer=$(tail -n 1 "$work/package.log")
  [ "$(basename "$installer")" = "ormelid-setup-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$ORMELID_BUILD/CMakeCache.txt").exe" ] \
    || fail "installer named $installer"
  xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 1024x600x24" \
    bash "$0" --in-display "$installer" "$work"
  echo "installer: passed"
  exit 0
fi
installer=$2
work=$3
stage=$work/package/stage
unix_path() { "$wine" winepath -u "$1" 2> /dev/null; }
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
# The values of a registry key, exported by regedit (UTF-16), as NAME=VALUE lines.
registry_values() {
  local out=$work/export.reg
  rm -f "$out"
  "$wine" regedit /E "$(winepath_w "$out")" "$1" > /dev/null 2>&1 || true
  [ -f "$out" ] || return 0
  python3 - "$out" << 'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-16").read()
for name, value in re.findall(r'^"([^"]+)"=(.*)$', text, re.M):
    if value.startswith('"'):
        value = value[1:-1].replace('\\"', '"').replace("\\\\", "\\")
    print(f"{name}={value}")
EOF
}
uninstall_entry_gone() { [ -z "$(registry_values "$uninstall_key")" ]; }
winepath_w() { echo "Z:${1//\//\\}"; }

mkdir -p "$WINEPREFIX"
"$wineserver" -p
timeout 120 "$wine" wineboot --init > /dev/null 2>&1 || fail "wineboot"
# A setting of the user's, which the uninstaller must leave.
"$wine" reg add "$settings_key" /v api_host /d ca.example.test /f > /dev/null 2>&1 || fail "reg add"

# The silent install, which ends when the files are in place.
timeout 120 "$wine" "$(winepath_w "$installer")" /S || fail "the installer ended with status $?"
install_dir=$(unix_path "$program_files")
profile=$(unix_path "$("$wine" cmd /c echo %USERPROFILE% | tr -d '\r')")
[ -d "$profile" ] || fail "no profile folder $profile"
shortcut=$(unix_path "$start_menu\\$title.lnk")

# Files: exactly the staged ones and the uninstaller, byte for byte; the program's
# DLLs and plugins among them.
(cd "$install_dir" && find . -type f -printf '%P\n' | LC_ALL=C sort) > "$work/installed.txt"
(cat "$work/package/files.txt"; echo uninstall.exe) | LC_ALL=C sort > "$work/expected.txt"
diff "$work/expected.txt" "$work/installed.txt" || fail "installed files differ from the staged ones"
while read -r file; do
  cmp -s "$stage/$file" "$install_dir/$file" || fail "$file differs from the staged copy"
done < "$work/package/files.txt"
for file in ormelid.exe Qt5Core.dll Qt5Gui.dll Qt5Widgets.dll libqt5keychain.dll \
            libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll \
            platforms/qwindows.dll styles/qwindowsvistastyle.dll LICENSE.txt; do
  grep -qixF "$file" "$work/installed.txt" || fail "$file not installed"
done

# The Start-menu entry: the program, its icon, and the user's profile as working folder.
[ -f "$shortcut" ] || fail "no Start-menu entry $shortcut"
"$(dirname "$0")/shell_link.py" "$shortcut" > "$work/shortcut.txt"
for line in "target=$program_files\\ormelid.exe" "working_dir=%USERPROFILE%" \
            "icon=$program_files\\ormelid.exe" "icon_index=0"; do
  grep -qxF "$line" "$work/shortcut.txt" || fail "shortcut: no $line in: $(cat "$work/shortcut.txt")"
done

# The Add/Remove Programs entry.
registry_values "$uninstall_key" > "$work/uninstall-entry.txt"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$ORMELID_BUILD/CMakeCache.txt")
for line in "DisplayName=$title (ormelid)" "DisplayVersion=$version" "Publisher=ZELKAR" \
            "DisplayIcon=$program_files\\ormelid.exe,0" "InstallLocation=$program_files" \
            "UninstallString=\"$program_files\\uninstall.exe\"" \
            "QuietUninstallString=\"$program_files\\uninstall.exe\" /S"; do
  grep -qxF "$line" "$work/uninstall-entry.txt" || fail "uninstall entry: no $line in: $(cat "$work/uninstall-entry.txt")"
done

# Started through the Start-menu entry, as a user starts it: the window shows, the log
# is written in the profile folder, and the window closes as a window manager closes it.
rm -f "$profile/keygen.log"
"$wine" start "$start_menu\\$title.lnk" || fail "the shortcut did not start"
wait_for 60 xdotool search --onlyvisible --name "^$title\$" > /dev/null 2>&1 || fail "no window \"$title\""
[ -f "$profile/keygen.log" ] || fail "no keygen.log in the profile folder"
[ ! -e "$install_dir/keygen.log" ] || fail "keygen.log written in Program Files"
"$ORMELID_SOURCE/tests/fixtures/x11_window.py" close-until-gone "$title" 30 || fail "the window did not close"
wait_for 30 program_ended || fail "the program did not end"

# The silent uninstall, as its registered command runs it: the uninstaller copies itself
# away and returns at once, so its work is waited for.
timeout 60 "$wine" "$program_files\\uninstall.exe" /S || fail "the uninstaller ended with status $?"
wait_for 60 test ! -e "$install_dir" || fail "left in Program Files: $(cd "$install_dir" && find . | tr '\n' ' ')"
wait_for 30 test ! -e "$shortcut" || fail "the Start-menu entry is left"
wait_for 30 uninstall_entry_gone || fail "the uninstall entry is left: $(registry_values "$uninstall_key")"
[ -f "$profile/keygen.log" ] || fail "the uninstaller removed keygen.log from the profile folder"
registry_values "$settings_key" | grep -qxF "api_host=ca.example.test" || fail "the uninstaller removed the user's settings"
# wine's own processes end before the display does.
"$wineserver" -k
timeout 30 "$wineserver" -w || true
