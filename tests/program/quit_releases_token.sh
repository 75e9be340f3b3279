#!/usr/bin/env bash
# The program as a process with a token present: a SoftHSM2 token behind the build's
# module (p11-kit's proxy) and the recording test module (fixtures/program_token.sh).
# The real window under Xvfb discovers the token; after "Εκκίνηση" and the PIN the worker
# is logged in and inside the key generation, and closing the window then makes the
# program wait until the worker has logged out, closed its session and finalized the
# module, and end with status 0. The token's
# label is as long as a label can be, so its entry in the list box is far wider than
# the window, which keeps its 500x200 size all the same.
set -euo pipefail
bin=$1
test_module=$ORMELID_TEST_MODULE
fixtures="$ORMELID_SOURCE/tests/fixtures"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$test_module" ] || fail "no test module at '$test_module'"
label="quit test token with a long name"
pin=1234
. "$fixtures/program_token.sh"

# An EC key, and the test module holds the key generation that the wizard starts right
# after the login until the test lets it go: the user is logged in, the worker is inside
# a token call and no dialog is up when the window is closed.
printf '[General]\ndefault_key=ECDSA\n' > "$XDG_CONFIG_HOME/ZELKAR/ormelid.conf"
export ORMELID_TEST_MODULE_CONTROL="$work/control.txt"
echo "hold C_GenerateKeyPair $work/release" > "$ORMELID_TEST_MODULE_CONTROL"
program_token_hand_over

# Started, the token awaited in the log, "Εκκίνηση" clicked (without a window manager
# the window sits at 0,0 and the button's middle is 126 pixels from its top) until the
# PIN dialog shows: until the list reaches the window, the same place holds "Ανανέωση",
# which only searches again. The PIN typed, the held key generation awaited, the window
# closed, and only then the key generation let go: the program must wait for the
# worker to log out and let the token go before it ends.
set +e
"${as_user[@]}" xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 800x600x24" bash -c '
  cd "$1"
  x11_window=$3 main="Δημιουργία πιστοποιητικού ΕΔΔΥ" release=$6
  "$2" > stdout.txt 2> stderr.txt & pid=$!
  stop() { echo "$1" > driver.txt; kill $pid 2>/dev/null; exit 11; }
  "$x11_window" wait "$main" 60 || stop "no main window"
  for i in $(seq 600); do grep -q "Found token $4 " keygen.log 2>/dev/null && break; sleep 0.1; done
  grep -q "Found token $4 " keygen.log || stop "token not listed"
  id=$(xdotool search --onlyvisible --name "^$main\$" | head -n 1)
  for i in $(seq 30); do
    xdotool getwindowgeometry "$id" | sed -n "s/.*Geometry: //p" > geometry.txt
    width=$(sed -n "s/^\([0-9]*\)x.*/\1/p" geometry.txt)
    xdotool mousemove --window "$id" $((width / 2)) 126 click 1
    "$x11_window" wait PIN 2 && break
  done
  "$x11_window" wait PIN 1 || stop "no PIN dialog"
  dialog=$(xdotool search --onlyvisible --name "^PIN\$" | head -n 1)
  timeout 10 xdotool windowfocus --sync "$dialog" || stop "cannot focus the PIN dialog"
  xdotool type --delay 30 -- "$5"
  xdotool key Return
  for i in $(seq 600); do [ -e "$release.held" ] && break; sleep 0.1; done
  [ -e "$release.held" ] || stop "no key generation after the login"
  "$x11_window" close-until-gone "$main" 60 || stop "the main window did not close"
  sleep 1 # the key generation goes on for a while after the window has gone
  touch "$release"
  for i in $(seq 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && stop "the program did not end"
  wait $pid
' _ "$work/run" "$bin" "$x11_window" "$label" "$pin" "$work/release"
status=$?
set -e
log="$work/run/keygen.log"
details() { cat "$work/run/driver.txt" "$log" "$work/run/stderr.txt" "$record" 2>/dev/null; }
[ "$status" -eq 0 ] || fail "exit status $status; driver, log, stderr, record:
$(details)"
[ "$(cat "$work/run/geometry.txt")" = 500x200 ] || fail "window size with the token listed: $(cat "$work/run/geometry.txt")"
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
grep -Eqx "$stamp Trying PKCS#11 library $module" "$log" || fail "no module line; log:
$(cat "$log")"
grep -Eqx "$stamp Found token $label SoftHSM project SoftHSM v2 on slot [0-9]+" "$log" || fail "token not found; log:
$(cat "$log")"
grep -Eqx "$stamp Successfully logged in" "$log" || fail "no login; log:
$(cat "$log")"

# In the record, after the user's login on the worker's session and the held key
# generation: log-out and close of that session, then the module's finalization.
session=$(sed -n 's/^C_Login session=\([0-9]*\) user=1 .* rv=0x0$/\1/p' "$record" | tail -n 1)
[ -n "$session" ] || fail "no successful C_Login in the record:
$(cat "$record")"
grep -q "^C_OpenSession .* session=$session rv=0x0\$" "$record" || fail "session $session not opened:
$(cat "$record")"
awk -v s="$session" '
  BEGIN { n = split("C_Logout session=" s " rv=0x0|C_CloseSession session=" s " rv=0x0|C_Finalize reserved=null rv=0x0", want, "|") }
  /^C_Login / && $2 == "session=" s && / rv=0x0$/ { k = 1; next }
  k && k <= n && $0 == want[k] { k++ }
  END { exit !(k > n) }
' "$record" || fail "no C_Logout, C_CloseSession and C_Finalize for session $session after the login:
$(cat "$record")"
echo "quit_releases_token: passed"
