#!/usr/bin/env bash
# Upgrades with the NSIS installer under wine, from the older package of this build
# (which ships one more file, obsolete.txt) to the newer one (windows.packages):
# - while the older program runs, the interactive installer asks for it to be closed,
#   and the silent one ends with a non-zero status, having changed nothing;
# - once it is closed, the upgrade leaves exactly the newer version's files, and the
#   user's settings, the API key in the credential store, keygen.log and the saved
#   requests stay.
#   installer_upgrade.sh    (ORMELID_SOURCE, ORMELID_BUILD, ORMELID_PACKAGES in the environment)
. "$(dirname "$0")/installer_common.sh"
in_display "$@"
older=$(package_of older)
newer=$(package_of newer)
newer_version=$(sed -n 's/^ormelid-setup-\(.*\)\.exe$/\1/p' <<< "$(cd "$newer" && ls ormelid-setup-*.exe)")
program_files='C:\Program Files\ormelid'
shortcut="C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\$title.lnk"
window=$ORMELID_SOURCE/tests/fixtures/x11_window.py

timeout 120 "$wine" "$(winepath_w "$older/ormelid-setup-$version.exe")" /S || fail "the older installer ended with status $?"
install_dir=$(unix_path "$program_files")
expect_installed "$install_dir" "$older" uninstall.exe
grep -qxF obsolete.txt "$work/installed.txt" || fail "the older version did not install obsolete.txt"

# What the user has: settings, an API key that an older version kept in the registry
# (the options window moves it into the credential store when it closes), a saved request.
"$wine" reg add "$settings_key" /v api_host /d ca.example.test /f > /dev/null 2>&1 || fail "reg add"
"$wine" reg add "$settings_key" /v api_key /d upgrade-test-key /f > /dev/null 2>&1 || fail "reg add"
profile=$(profile_folder)
mkdir -p "$profile/TOKEN0001"
printf -- '-----BEGIN CERTIFICATE REQUEST-----\n-----END CERTIFICATE REQUEST-----\n' \
  > "$profile/TOKEN0001/0123456789abcdef"

start_through "$shortcut" "$install_dir"
# The service of the settings does not exist: each version query's failure is shown
# (at start, and again later) and answered, for as long as the test runs.
while :; do
  "$window" close "Σφάλμα στη σύνδεση με το API" > /dev/null 2>&1 || true
  sleep 0.5
done &
answerer=$!
trap 'kill "$answerer" 2> /dev/null || true' EXIT
main=$(xdotool search --onlyvisible --name "^$title\$" | head -n 1)
# "Επιλογές", first on the menu bar; a click before the bar takes clicks is lost.
for attempt in 1 2 3 4 5 6; do
  xdotool mousemove --window "$main" 35 25 click 1
  ! "$window" wait "Επιλογές" 5 || break
  [ "$attempt" -lt 6 ] || fail "the options window did not open"
done
"$window" close-until-gone "Επιλογές" 20 || fail "the options window did not close"
# The user's state, as the upgrade must leave it (taken once the program has ended).
user_state() {
  "$wine" reg export 'HKCU\Software' "$(winepath_w "$work/software.reg")" /y > /dev/null 2>&1
  iconv -f UTF-16LE -t UTF-8 "$work/software.reg" | tr -d '\r' > "$work/software.txt"
  sed -n '/^\[HKEY_CURRENT_USER\\Software\\ZELKAR\\ormelid\]$/,/^$/p' "$work/software.txt"
  sed -n '/ZELKAR ormelid api_key\]$/,/^$/p' "$work/software.txt"
  (cd "$profile" && sha256sum keygen.log TOKEN0001/0123456789abcdef)
}

# The older installation, as it must stay while the program runs: every file and its
# contents, the uninstall entry and the Start-menu entry.
installation() {
  (cd "$install_dir" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
  registry_values "$machine_uninstall_key"
  sha256sum < "$(unix_path "$shortcut")"
}
installation > "$work/installation-before.txt"

# The interactive installer asks; cancelled, it ends having done nothing.
"$wine" "$(winepath_w "$newer/ormelid-setup-$newer_version.exe")" > /dev/null 2>&1 &
interactive=$!
wait_for 60 xdotool search --onlyvisible --name "^$title $newer_version\$" > /dev/null 2>&1 \
  || fail "no question to close the program"
box=$(xdotool search --onlyvisible --name "^$title $newer_version\$" | head -n 1)
xdotool windowfocus --sync "$box" key Escape
status=0
wait "$interactive" || status=$?
[ "$status" -ne 0 ] || fail "the interactive installer, cancelled, ended with status 0"
program_runs || fail "the program ended while the installer asked"

status=0
timeout 120 "$wine" "$(winepath_w "$newer/ormelid-setup-$newer_version.exe")" /S || status=$?
[ "$status" -ne 0 ] || fail "the silent upgrade while the program runs ended with status 0"
installation > "$work/installation-after.txt"
diff "$work/installation-before.txt" "$work/installation-after.txt" >&2 \
  || fail "the upgrade that ended with status $status changed the installation"
close_program
user_state > "$work/user-before.txt"
grep -qF 'ZELKAR ormelid api_key' "$work/user-before.txt" || fail "no API key in the credential store: $(cat "$work/user-before.txt")"
grep -qxF '"api_key"=""' "$work/user-before.txt" || fail "the API key is still in the settings: $(cat "$work/user-before.txt")"

timeout 120 "$wine" "$(winepath_w "$newer/ormelid-setup-$newer_version.exe")" /S \
  || fail "the upgrade ended with status $?"
expect_installed "$install_dir" "$newer" uninstall.exe
expect_values "$machine_uninstall_key" "DisplayVersion=$newer_version" "InstallLocation=$program_files"
expect_shortcut "$shortcut" "$program_files"
user_state > "$work/user-after.txt"
diff "$work/user-before.txt" "$work/user-after.txt" >&2 || fail "the upgrade changed the user's settings or files"
start_through "$shortcut" "$install_dir"
close_program
"$wineserver" -k
timeout 30 "$wineserver" -w || true
