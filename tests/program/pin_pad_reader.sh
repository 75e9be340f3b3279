#!/usr/bin/env bash
# A token behind a PIN-pad reader, in the program as a process: the recording test
# module sets CKF_PROTECTED_AUTHENTICATION_PATH and holds C_Login as a reader waits for
# the keypad. No PIN dialog is shown: a note says to type the PIN on the reader, the
# window answers its menu meanwhile, and once the keypad has the PIN the run goes on to
# its saved request. The module got a null PIN.
set -euo pipefail
bin=$1
test_module=$ORMELID_TEST_MODULE
fixtures="$ORMELID_SOURCE/tests/fixtures"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$test_module" ] || fail "no test module at '$test_module'"
label="pin pad token"
pin=1234
. "$fixtures/program_token.sh"

printf '[General]\ndefault_key=ECDSA\necdsa_curve=P-256\nrsa=false\ncsr_only=true\nadditional_keys=0\n' \
  > "$XDG_CONFIG_HOME/ZELKAR/ormelid.conf"
# The keypad's PIN, and C_Login held until the test lets it go.
printf 'protected-path %s\nhold C_Login %s/typed\n' "$(printf %s "$pin" | od -An -tx1 | tr -d ' \n')" "$work" \
  > "$work/control"
export ORMELID_TEST_MODULE_CONTROL="$work/control"
program_token_hand_over

set +e
"${as_user[@]}" env ORMELID_TEST_MODULE_CONTROL="$work/control" xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 800x600x24" bash -c '
  cd "$1"
  x11_window=$3 work=$4 main="Δημιουργία πιστοποιητικού ΕΔΔΥ" done="Δημιουργία αιτημάτων για μελλοντική χρήση"
  "$2" > stdout.txt 2> stderr.txt & pid=$!
  stop() { echo "$1" > driver.txt; touch "$work/typed"; kill $pid 2>/dev/null; exit 11; }
  "$x11_window" wait "$main" 60 || stop "no main window"
  for i in $(seq 600); do grep -q "Found token $5 " keygen.log 2>/dev/null && break; sleep 0.1; done
  grep -q "Found token $5 " keygen.log || stop "token not listed"
  # "Εκκίνηση" (the window sits at 0,0; the button is 126 pixels from its top).
  id=$(xdotool search --onlyvisible --name "^$main\$" | head -n 1)
  width=$(xdotool getwindowgeometry "$id" | sed -n "s/.*Geometry: \([0-9]*\)x.*/\1/p")
  for i in $(seq 30); do
    xdotool mousemove --window "$id" $((width / 2)) 126 click 1
    [ -e "$work/typed.held" ] && break
    sleep 0.5
  done
  for i in $(seq 100); do [ -e "$work/typed.held" ] && break; sleep 0.1; done
  [ -e "$work/typed.held" ] || stop "C_Login never called"
  "$x11_window" wait PIN 10 || stop "no note about the reader"
  # Only the note: no input dialog, nothing to type into.
  [ "$(xdotool search --onlyvisible --name "^PIN\$" | wc -l)" -eq 1 ] || stop "more than one PIN window"
  # The window answers while the worker waits: the About window opens from the menu.
  xdotool mousemove --window "$id" 280 10 click 1
  "$x11_window" wait "Πληροφορίες" 10 || stop "the menu did not answer while the reader waited"
  "$x11_window" close-until-gone "Πληροφορίες" 10 || stop "the About window did not close"
  touch "$work/typed"
  "$x11_window" wait "$done" 120 || stop "no completion box"
  box=$(xdotool search --onlyvisible --name "^$done\$" | head -n 1)
  timeout 10 xdotool windowfocus --sync "$box" || stop "cannot focus the completion box"
  xdotool key Return
  "$x11_window" close-until-gone "$main" 60 || stop "the main window did not close"
  for i in $(seq 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && stop "the program did not end"
  wait $pid
' _ "$run" "$bin" "$x11_window" "$work" "$label"
status=$?
set -e
log="$run/keygen.log"
details() { cat "$run/driver.txt" "$log" "$run/stderr.txt" "$record" 2>/dev/null; }
[ "$status" -eq 0 ] || fail "exit status $status; driver, log, stderr, record:
$(details)"

grep -q "The token takes the PIN on the reader's keypad" "$log" || fail "no log line of the keypad; log:
$(cat "$log")"
logins=$(grep '^C_Login ' "$record")
[ "$(echo "$logins" | wc -l)" -ge 1 ] || fail "no login in the record"
echo "$logins" | grep -vq ' pin=null length=0 ' && fail "a PIN reached the module: $logins"
echo "$logins" | head -n 1 | grep -q ' user=1 pin=null length=0 rv=0x0$' || fail "the login failed: $logins"
files=("$run"/*/*)
[ "${#files[@]}" -eq 1 ] && [ -f "${files[0]}" ] || fail "requests saved: ${files[*]}"
openssl req -in "${files[0]}" -verify -noout 2>&1 | grep -qx "Certificate request self-signature verify OK" \
  || fail "${files[0]} does not verify"
echo "pin_pad_reader: passed"
