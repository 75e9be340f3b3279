#!/usr/bin/env bash
# The MSI packages of this build (windows.packages) under wine's Windows Installer:
# `msiexec /i … /qn` installs the older one for every user (Program Files, the
# Start-menu entry, the Add/Remove Programs entry); the program starts through the
# entry and shows its window; the newer one replaces it, leaving exactly its own files
# and one entry; `msiexec /x … /qn` removes it and leaves the user's settings and files.
#   msi.sh                  (ORMELID_SOURCE, ORMELID_BUILD, ORMELID_PACKAGES in the environment)
. "$(dirname "$0")/installer_common.sh"
in_display "$@"
older=$(package_of older)
newer=$(package_of newer)
older_msi=$older/ormelid-$version.msi
newer_msi=$(ls "$newer"/ormelid-*.msi)
program_files='C:\Program Files\ormelid'
install_dir=$(unix_path "$program_files")
property() { msiinfo export "$1" Property | sed -n "s/^$2\t//p" | tr -d '\r'; }
uninstall_key() { echo "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$(property "$1" ProductCode)"; }
[ "$(property "$older_msi" ProductCode)" != "$(property "$newer_msi" ProductCode)" ] || fail "both versions have one product code"
[ "$(property "$older_msi" UpgradeCode)" = "$(property "$newer_msi" UpgradeCode)" ] || fail "the versions' upgrade codes differ"

"$wine" reg add "$settings_key" /v api_host /d ca.example.test /f > /dev/null 2>&1 || fail "reg add"
# Installs PACKAGE silently, with Windows Installer's log; fails unless it succeeds.
msi_install() {
  timeout 180 "$wine" msiexec /i "$(winepath_w "$1")" /qn /l*v "$(winepath_w "$work/$2.log")" \
    || fail "msiexec /i $(basename "$1") ended with status $?: $(tail -n 30 "$work/$2.log" 2> /dev/null)"
}
msi_install "$older_msi" older
expect_installed "$install_dir" "$older"
grep -qxF obsolete.txt "$work/installed.txt" || fail "the older version did not install obsolete.txt"

# The Start-menu entry goes where Windows Installer puts ProgramMenuFolder (wine keeps
# it in the installing user's menu even for a machine's installation); its icon is the
# program's, kept by Windows Installer under the product code.
menu=$(sed -n 's/^Property(S): ProgramMenuFolder = //p' "$work/older.log" | tr -d '\r' | tail -n 1)
[ -n "$menu" ] || fail "no ProgramMenuFolder in the log"
shortcut="$menu$title.lnk"
icon="C:\\windows\\Installer\\$(property "$older_msi" ProductCode)\\ormelid.ico"
# Windows Installer writes a folder with a backslash at its end.
expect_shortcut "$shortcut" "$program_files" "$icon" '%USERPROFILE%\'
cmp -s "$(unix_path "$icon")" "$ORMELID_BUILD/ui/program/ormelid.ico" || fail "the shortcut's icon is not the program's"

expect_values "$(uninstall_key "$older_msi")" "DisplayName=$title (ormelid)" "DisplayVersion=$version" \
  "Publisher=ZELKAR" "InstallLocation=$program_files\\" "NoModify=dword:00000001" "NoRepair=dword:00000001" \
  "UninstallString=MsiExec.exe /X$(property "$older_msi" ProductCode)"

start_through "$shortcut" "$install_dir"
close_program

# The newer version replaces the older whole: the older product and its files go first.
msi_install "$newer_msi" newer
expect_installed "$install_dir" "$newer"
registry_key_gone "$(uninstall_key "$older_msi")" || fail "the older version's entry is left"
expect_values "$(uninstall_key "$newer_msi")" "DisplayVersion=$(property "$newer_msi" ProductVersion)"
expect_shortcut "$shortcut" "$program_files" "${icon/$(property "$older_msi" ProductCode)/$(property "$newer_msi" ProductCode)}" '%USERPROFILE%\'

timeout 180 "$wine" msiexec /x "$(winepath_w "$newer_msi")" /qn || fail "msiexec /x ended with status $?"
[ ! -e "$install_dir" ] || fail "left in Program Files: $(cd "$install_dir" && find . | tr '\n' ' ')"
[ ! -e "$(unix_path "$shortcut")" ] || fail "the Start-menu entry is left"
registry_key_gone "$(uninstall_key "$newer_msi")" || fail "the uninstall entry is left"
[ -f "$(profile_folder)/keygen.log" ] || fail "the removal took keygen.log from the profile folder"
registry_values "$settings_key" | grep -qxF "api_host=ca.example.test" || fail "the removal took the user's settings"
"$wineserver" -k
timeout 30 "$wineserver" -w || true
