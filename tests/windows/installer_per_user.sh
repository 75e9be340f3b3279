#!/usr/bin/env bash
# The NSIS installer's installation for the current user alone (windows.packages), under
# wine: run without administrator rights (run_unelevated.exe gives it the limited token
# of User Account Control), it installs in %LOCALAPPDATA%\Programs\ormelid with the
# Start-menu entry in the user's own menu and the uninstall entry in HKCU, and nothing
# for the machine; asked for every user, it refuses and installs nothing. An
# administrator gets the same with the switch /CurrentUser. The program starts through
# the user's entry; the uninstaller, run as the user, removes it all.
#   installer_per_user.sh RUN_UNELEVATED   (ORMELID_SOURCE, ORMELID_BUILD, ORMELID_PACKAGES in the environment)
. "$(dirname "$0")/installer_common.sh"
in_display "$@"
unelevated=$(winepath_w "$3")
package=$(package_of current)
installer=$(winepath_w "$package/ormelid-setup-$version.exe")
local_app_data=$("$wine" cmd /c echo %LOCALAPPDATA% | tr -d '\r')
app_data=$("$wine" cmd /c echo %APPDATA% | tr -d '\r')
user_folder="$local_app_data\\Programs\\ormelid"
shortcut="$app_data\\Microsoft\\Windows\\Start Menu\\Programs\\$title.lnk"
machine_folder=$(unix_path 'C:\Program Files\ormelid')
machine_shortcut=$(unix_path "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\$title.lnk")
nothing_for_the_machine() {
  [ ! -e "$machine_folder" ] || fail "files in Program Files: $(cd "$machine_folder" && find . | tr '\n' ' ')"
  [ ! -e "$machine_shortcut" ] || fail "a Start-menu entry for every user"
  registry_key_gone "$machine_uninstall_key" || fail "an uninstall entry in HKLM: $(registry_values "$machine_uninstall_key")"
}

status=0
timeout 120 "$wine" "$unelevated" "$installer" /S /AllUsers || status=$?
[ "$status" -eq 2 ] || fail "an installation for every user without administrator rights ended with status $status"
nothing_for_the_machine
[ ! -e "$(unix_path "$user_folder")" ] || fail "the refused installation installed for the user"
registry_key_gone "$user_uninstall_key" || fail "the refused installation wrote an uninstall entry"

# How the installation for the user alone is asked for: run without administrator
# rights, or by an administrator with the switch.
for how in unelevated switch; do
  if [ "$how" = unelevated ]; then
    timeout 120 "$wine" "$unelevated" "$installer" /S || fail "$how: the installer ended with status $?"
  else
    timeout 120 "$wine" "$installer" /S /CurrentUser || fail "$how: the installer ended with status $?"
  fi
  install_dir=$(unix_path "$user_folder")
  expect_installed "$install_dir" "$package" uninstall.exe
  expect_shortcut "$shortcut" "$user_folder"
  expect_values "$user_uninstall_key" "DisplayName=$title (ormelid)" "DisplayVersion=$version" \
    "DisplayIcon=$user_folder\\ormelid.exe,0" "InstallLocation=$user_folder" \
    "UninstallString=\"$user_folder\\uninstall.exe\"" "QuietUninstallString=\"$user_folder\\uninstall.exe\" /S"
  nothing_for_the_machine
  start_through "$shortcut" "$install_dir"
  close_program

  # The registered uninstaller, run as the user: it copies itself away and returns at
  # once, so its work is waited for.
  timeout 60 "$wine" "$unelevated" "$user_folder\\uninstall.exe" /S || fail "$how: the uninstaller ended with status $?"
  wait_for 60 test ! -e "$install_dir" || fail "$how: left: $(cd "$install_dir" && find . | tr '\n' ' ')"
  wait_for 30 test ! -e "$(unix_path "$shortcut")" || fail "$how: the Start-menu entry is left"
  wait_for 30 registry_key_gone "$user_uninstall_key" || fail "$how: the uninstall entry is left"
done
"$wineserver" -k
timeout 30 "$wineserver" -w || true
