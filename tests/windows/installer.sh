#!/usr/bin/env bash
# The Windows installer of this build (windows.packages), run under wine in a prefix of
# its own: a silent install puts the program, its DLLs and plugins in Program Files, a
# Start-menu entry for every user that starts it in the user's profile folder and an
# Add/Remove Programs entry in HKLM; the program, started through that entry, shows its
# window and writes its log in the profile folder, and started in its own folder, in
# Documents\ormelid; the silent uninstall removes all that was installed and leaves the
# user's settings and files.
#   installer.sh            (ORMELID_SOURCE, ORMELID_BUILD, ORMELID_PACKAGES in the environment)
. "$(dirname "$0")/installer_common.sh"
in_display "$@"
package=$(package_of current)
program_files='C:\Program Files\ormelid'
shortcut="C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\$title.lnk"

# A setting of the user's, which the uninstaller must leave.
"$wine" reg add "$settings_key" /v api_host /d ca.example.test /f > /dev/null 2>&1 || fail "reg add"

# The silent install, which ends when the files are in place.
timeout 120 "$wine" "$(winepath_w "$package/ormelid-setup-$version.exe")" /S || fail "the installer ended with status $?"
install_dir=$(unix_path "$program_files")

# Files: exactly the staged ones and the uninstaller, byte for byte; the program's
# DLLs and plugins among them.
expect_installed "$install_dir" "$package" uninstall.exe
for file in ormelid.exe Qt5Core.dll Qt5Gui.dll Qt5Widgets.dll libqt5keychain.dll \
            libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll \
            platforms/qwindows.dll styles/qwindowsvistastyle.dll LICENSE.txt; do
  grep -qixF "$file" "$work/installed.txt" || fail "$file not installed"
done

expect_shortcut "$shortcut" "$program_files"
expect_values "$machine_uninstall_key" "DisplayName=$title (ormelid)" "DisplayVersion=$version" "Publisher=ZELKAR" \
  "DisplayIcon=$program_files\\ormelid.exe,0" "InstallLocation=$program_files" \
  "UninstallString=\"$program_files\\uninstall.exe\"" "QuietUninstallString=\"$program_files\\uninstall.exe\" /S"
registry_key_gone "$user_uninstall_key" || fail "an uninstall entry for the user alone: $(registry_values "$user_uninstall_key")"

start_through "$shortcut" "$install_dir"
close_program

# Started in its own folder (a program pinned to the taskbar, a shortcut without "Start
# in"), it writes its log in the user's Documents\ormelid, which it makes, and says so.
documents=$(unix_path "$("$wine" cmd /c echo %USERPROFILE% | tr -d '\r')\Documents")
rm -rf "$documents/ormelid"
(cd "$install_dir" && exec "$wine" "$program_files\ormelid.exe" > "$work/own-folder.txt" 2>&1) &
wait_for 60 xdotool search --onlyvisible --name "^$title\$" > /dev/null 2>&1 \
  || fail "no window \"$title\" when started in its own folder: $(cat "$work/own-folder.txt")"
[ -f "$documents/ormelid/keygen.log" ] || fail "no keygen.log in Documents\\ormelid when started in its own folder"
[ ! -e "$install_dir/keygen.log" ] || fail "keygen.log written beside the program"
grep -qF "The working folder $program_files is the program's own folder: the log and the saved requests go to" \
  "$documents/ormelid/keygen.log" || fail "the log does not say where it went: $(cat "$documents/ormelid/keygen.log")"
close_program

# The silent uninstall, as its registered command runs it: the uninstaller copies itself
# away and returns at once, so its work is waited for.
timeout 60 "$wine" "$program_files\\uninstall.exe" /S || fail "the uninstaller ended with status $?"
wait_for 60 test ! -e "$install_dir" || fail "left in Program Files: $(cd "$install_dir" && find . | tr '\n' ' ')"
wait_for 30 test ! -e "$(unix_path "$shortcut")" || fail "the Start-menu entry is left"
wait_for 30 registry_key_gone "$machine_uninstall_key" \
  || fail "the uninstall entry is left: $(registry_values "$machine_uninstall_key")"
[ -f "$(profile_folder)/keygen.log" ] || fail "the uninstaller removed keygen.log from the profile folder"
[ -f "$documents/ormelid/keygen.log" ] || fail "the uninstaller removed keygen.log from Documents\\ormelid"
registry_values "$settings_key" | grep -qxF "api_host=ca.example.test" || fail "the uninstaller removed the user's settings"
"$wineserver" -k
timeout 30 "$wineserver" -w || true
