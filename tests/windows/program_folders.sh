#!/usr/bin/env bash
# Where the Windows program writes, under wine on a Greek system (the locale el_GR, so
# the ANSI code page 1253), with the user's Documents folder named in Greek:
#   1. started in its own folder, it writes keygen.log and its saved requests in
#      Documents\ormelid, says so in the log, and the box at the end of a run names
#      that folder, Greek letters and all;
#   2. started in a folder where it cannot write its log, it does the same, and the log
#      gives the system's reason in the system's language;
#   3. when Documents\ormelid cannot be made either, it refuses to start with a box
#      that gives the system's reason, and ends with status 2.
# wine 8 has no Greek texts for system errors: the messages' language (LC_MESSAGES) is
# Russian, another that the ANSI code page cannot carry as UTF-8, so the system's texts
# must come through in UTF-8 whole, as Greek ones would on Windows.
#
#   program_folders.sh ORMELID_EXE SOURCE_DIR
# With ORMELID_KEEP_WORK=1 the work folder is left for a look.
set -euo pipefail
exe=$1 source=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
. "$(dirname "$0")/wine_token.sh"

if [ "${ORMELID_OWN_DISPLAY:-}" != 1 ]; then
  ORMELID_OWN_DISPLAY=1 exec xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 1024x600x24" \
    bash "$0" "$@"
fi

work=$(mktemp -d /tmp/ormelid-wine-folders.XXXXXX)
export WINEPREFIX=$work/wine
wineserver=/usr/lib/wine/wineserver
wine=/usr/lib/wine/wine64
trap '"$wineserver" -k 2> /dev/null || true; [ -n "${ORMELID_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
window=$source/tests/fixtures/x11_window.py
main_title="Δημιουργία πιστοποιητικού ΕΔΔΥ"
saved_title="Δημιουργία αιτημάτων για μελλοντική χρήση"
refusal_title="Αδυναμία εκκίνησης"

# The locales, made from the system's definitions into the work folder: the system's
# own list of locales stays as it is.
mkdir -p "$work/locales"
localedef -i el_GR -f UTF-8 "$work/locales/el_GR.UTF-8" 2> /dev/null || fail "cannot make the locale el_GR.UTF-8"
localedef -i ru_RU -f UTF-8 "$work/locales/ru_RU.UTF-8" 2> /dev/null || fail "cannot make the locale ru_RU.UTF-8"
export LOCPATH=$work/locales LANG=el_GR.UTF-8 LC_MESSAGES=ru_RU.UTF-8
unset LC_ALL

# The token: made by Linux's SoftHSM2 in a folder that the DLL reads as well.
label="Greek Token" pin=2468
make_wine_token "$label" "$pin"

mkdir -p "$WINEPREFIX"
"$wineserver" -p
"$wine" wineboot --init > /dev/null 2>&1
[ "$("$wine" cmd /c 'echo %ProgramFiles%' 2> /dev/null | tr -d '\r')" != "" ] || fail "the wine prefix did not start"
# The messages' language and the code page, as the program sees them.
"$wine" reg query 'HKLM\System\CurrentControlSet\Control\Nls\CodePage' /v ACP 2> /dev/null | grep -q '1253' \
  || fail "the ANSI code page is not 1253: $("$wine" reg query 'HKLM\System\CurrentControlSet\Control\Nls\CodePage' /v ACP 2>&1)"

# The user's Documents folder, named in Greek: where a Greek user's profile or a
# redirected folder puts it.
profile=$("$wine" cmd /c 'echo %USERPROFILE%' 2> /dev/null | tr -d '\r')
documents="$profile\\Έγγραφα"
"$wine" reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders' \
  /v Personal /t REG_EXPAND_SZ /d '%USERPROFILE%\Έγγραφα' /f > /dev/null 2>&1 || fail "reg add Personal"
documents_unix=$("$wine" winepath -u "$documents" 2> /dev/null)
mkdir -p "$documents_unix"
folder_unix=$documents_unix/ormelid

# Requests only, one key pair: the run ends in the box that names the requests' folder.
key='HKCU\Software\ZELKAR\ormelid'
for setting in csr_only=true additional_keys=0 default_key=ECDSA legacy_ra=false; do
  "$wine" reg add "$key" /v "${setting%%=*}" /t REG_SZ /d "${setting#*=}" /f > /dev/null 2>&1 \
    || fail "reg add $setting"
done

# The program, started in FOLDER; its output in OUT.
start_in() {
  local folder=$1 out=$2
  (cd "$folder" && SOFTHSM2_CONF=$(windows_path "$work/softhsm2-win.conf") \
    exec setsid "$source/scripts/wine-run" "$exe" > "$out" 2>&1) &
  program=$!
}
# The text of the box titled TITLE, as the box itself copies it (Ctrl+C).
box_text() {
  local id
  "$window" wait "$1" 60 || fail "no box \"$1\""
  id=$(xdotool search --onlyvisible --name "^$1\$" | head -n 1)
  sleep 0.5
  timeout 10 xdotool windowfocus --sync "$id" || fail "cannot focus the box \"$1\""
  xdotool key ctrl+c
  "$window" clipboard - 10 > "$work/box.txt" || fail "the box \"$1\" copied no text"
  xdotool key Return
}
# Fails unless the text holds valid UTF-8 without a replacement character and the
# line given.
expect_text() {
  local what=$1 file=$2 wanted=$3
  iconv -f UTF-8 -t UTF-8 "$file" > /dev/null 2>&1 || fail "$what is not valid UTF-8: $(cat -v "$file")"
  ! grep -q $'\xef\xbf\xbd' "$file" || fail "$what holds replacement characters: $(cat "$file")"
  grep -qF -- "$wanted" "$file" || fail "$what does not hold \"$wanted\": $(cat "$file")"
}
# 1. In its own folder: the log and the requests go to Documents\ormelid.
program_folder=$(dirname "$exe")
rm -f "$program_folder/keygen.log"
start_in "$program_folder" "$work/output-1.txt"
"$window" wait "$main_title" 120 || fail "no main window: $(cat "$work/output-1.txt")"
log=$folder_unix/keygen.log
[ -f "$log" ] || fail "no keygen.log in $folder_unix: $(ls -la "$documents_unix" "$program_folder" | head -n 40)"
[ ! -e "$program_folder/keygen.log" ] || fail "keygen.log written beside the program"
expect_text "keygen.log" "$log" \
  "The working folder $(windows_path "$program_folder") is the program's own folder: the log and the saved requests go to $documents\\ormelid"
deadline=$((SECONDS + 60))
until grep -q 'Found token ' "$log"; do
  [ $SECONDS -lt $deadline ] || fail "no token listed: $(cat "$log")"
  sleep 0.2
done
sleep 1 # the poll tick hands the list to the window
main=$(xdotool search --onlyvisible --name "^$main_title\$" | head -n 1)
timeout 10 xdotool windowfocus --sync "$main" || fail "cannot focus the main window"
xdotool key Tab space # from the token list to "Εκκίνηση", which Space presses
"$window" wait PIN 30 || fail "no PIN dialog: $(tail -n 5 "$log")"
timeout 10 xdotool windowfocus --sync "$(xdotool search --onlyvisible --name '^PIN$' | head -n 1)"
xdotool type --delay 30 -- "$pin"
xdotool key Return
box_text "$saved_title"
serial=$(cd "$folder_unix" && find . -mindepth 1 -maxdepth 1 -type d -printf '%P\n')
[ -n "$serial" ] && [ -n "$(ls "$folder_unix/$serial")" ] || fail "no request in $folder_unix: $(cat "$log")"
expect_text "the saved-requests box" "$work/box.txt" "$documents\\ormelid\\$serial"
"$window" close-until-gone "$main_title" 20 || fail "the main window did not close"
wait "$program" || fail "the program ended with status $?"

# 2. In a folder where it cannot write its log, named in Greek too. The tests may run
# as root, whom no file mode stops: a folder in the log's place refuses the log all the
# same, with the system's "access denied".
readonly_folder=$work/Μόνο-ανάγνωση
mkdir -p "$readonly_folder/keygen.log"
start_in "$readonly_folder" "$work/output-2.txt"
"$window" wait "$main_title" 60 || fail "no main window: $(cat "$work/output-2.txt")"
reason=$(sed -n "s/.* The working folder .*Μόνο-ανάγνωση cannot be written (\(.*\)): the log and the saved requests go to .*/\1/p" \
  "$log" | tail -n 1)
expect_text "keygen.log" "$log" \
  "The working folder $(windows_path "$readonly_folder") cannot be written ($reason): the log and the saved requests go to $documents\\ormelid"
# The system's reason in the language of its messages, whose letters the ANSI code page
# has no room for.
grep -qP '^[\x{0400}-\x{04FF} ]+$' <<< "$reason" || fail "the system's reason is not in Russian: \"$reason\""
"$window" close-until-gone "$main_title" 20 || fail "the main window did not close"
wait "$program" || fail "the program ended with status $?"

# 3. Neither there nor in Documents, where a file stands in the folder's place: the
# start is refused, with the system's reason for the working folder.
mv "$folder_unix" "$folder_unix.kept"
touch "$folder_unix"
start_in "$readonly_folder" "$work/output-3.txt"
box_text "$refusal_title"
expect_text "the refusal box" "$work/box.txt" "$(windows_path "$readonly_folder")» ($reason)"
status=0
wait "$program" || status=$?
[ "$status" -eq 2 ] || fail "the refused start ended with status $status, not 2"
expect_text "the refused start's error output" "$work/output-3.txt" "keygen.log: $reason"
echo "program folders: own folder and unwritable folder left for $documents\\ormelid; refusal in the system's words"
