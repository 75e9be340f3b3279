#!/usr/bin/env bash
# A whole enrollment in the program as a process, then quit: the token behind p11-kit's
# proxy, which gives every load of the module an instance of its own, and the recording
# test module behind it (fixtures/program_token.sh). Two requests are made for future
# use, signed on the token, saved under its serial number; the wizard starts over, the
# window is closed. The module then has been finalized as often as it was initialized:
# no instance of the program's was left initialized.
set -euo pipefail
bin=$1
test_module=$ORMELID_TEST_MODULE
fixtures="$ORMELID_SOURCE/tests/fixtures"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$test_module" ] || fail "no test module at '$test_module'"
label="enrollment token"
pin=1234
. "$fixtures/program_token.sh"

printf '[General]\ndefault_key=ECDSA\necdsa_curve=P-256\nrsa=false\ncsr_only=true\nadditional_keys=2\n' \
  > "$XDG_CONFIG_HOME/ZELKAR/ormelid.conf"
program_token_hand_over

# Started, the token awaited in the log, "Εκκίνηση" clicked (without a window manager
# the window sits at 0,0 and the button's middle is 126 pixels from its top), the PIN
# typed, the completion box confirmed, the token listed again, the window closed.
set +e
"${as_user[@]}" xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 800x600x24" bash -c '
  cd "$1"
  x11_window=$3 main="Δημιουργία πιστοποιητικού ΕΔΔΥ" done="Δημιουργία αιτημάτων για μελλοντική χρήση"
  "$2" > stdout.txt 2> stderr.txt & pid=$!
  stop() { echo "$1" > driver.txt; kill $pid 2>/dev/null; exit 11; }
  # Within the function $1 is its own argument: the label is taken before.
  label=$4
  listed() { [ "$(grep -c "Found token $label " keygen.log 2>/dev/null)" -ge "$1" ]; }
  "$x11_window" wait "$main" 60 || stop "no main window"
  for i in $(seq 600); do listed 1 && break; sleep 0.1; done
  listed 1 || stop "token not listed"
  # Until the list reaches the window, the same place holds "Ανανέωση", which only
  # searches again: pressed until the PIN dialog shows.
  id=$(xdotool search --onlyvisible --name "^$main\$" | head -n 1)
  width=$(xdotool getwindowgeometry "$id" | sed -n "s/.*Geometry: \([0-9]*\)x.*/\1/p")
  for i in $(seq 30); do
    xdotool mousemove --window "$id" $((width / 2)) 126 click 1
    "$x11_window" wait PIN 2 && break
  done
  "$x11_window" wait PIN 1 || stop "no PIN dialog"
  searches=$(grep -c "Found token $4 " keygen.log)
  dialog=$(xdotool search --onlyvisible --name "^PIN\$" | head -n 1)
  timeout 10 xdotool windowfocus --sync "$dialog" || stop "cannot focus the PIN dialog"
  xdotool type --delay 30 -- "$5"
  xdotool key Return
  "$x11_window" wait "$done" 120 || stop "no completion box"
  box=$(xdotool search --onlyvisible --name "^$done\$" | head -n 1)
  timeout 10 xdotool windowfocus --sync "$box" || stop "cannot focus the completion box"
  xdotool key Return
  for i in $(seq 600); do listed $((searches + 1)) && break; sleep 0.1; done
  listed $((searches + 1)) || stop "token not listed again"
  "$x11_window" close-until-gone "$main" 60 || stop "the main window did not close"
  for i in $(seq 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && stop "the program did not end"
  wait $pid
' _ "$run" "$bin" "$x11_window" "$label" "$pin"
status=$?
set -e
log="$run/keygen.log"
details() { cat "$run/driver.txt" "$log" "$run/stderr.txt" "$record" 2>/dev/null; }
[ "$status" -eq 0 ] || fail "exit status $status; driver, log, stderr, record:
$(details)"

# Two requests, signed on the token, in the folder named by its serial number.
serial=$(softhsm2-util --show-slots | awk -v want="$label" '
  /^ *Serial number:/ { serial = $3 }
  /^ *Label:/ { sub(/^ *Label: */, ""); sub(/ *$/, ""); if ($0 == want) { print serial; exit } }')
[ -n "$serial" ] || fail "no serial number for the token"
files=("$run/$serial"/*)
[ "${#files[@]}" -eq 2 ] && [ -f "${files[0]}" ] || fail "requests saved: ${files[*]}; log:
$(cat "$log")"
for file in "${files[@]}"; do
  openssl req -in "$file" -verify -noout 2>&1 | grep -qx "Certificate request self-signature verify OK" \
    || fail "$file does not verify: $(openssl req -in "$file" -verify -noout 2>&1)"
done

initialized=$(grep -c '^C_Initialize .* rv=0x0$' "$record" || true)
finalized=$(grep -c '^C_Finalize .* rv=0x0$' "$record" || true)
[ "$initialized" -ge 2 ] || fail "the module was initialized $initialized times; record:
$(cat "$record")"
[ "$initialized" -eq "$finalized" ] || fail "initialized $initialized times, finalized $finalized times; record:
$(cat "$record")"
echo "enrollment_finalizes_module: passed"
