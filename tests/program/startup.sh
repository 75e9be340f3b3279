#!/usr/bin/env bash
# The program as a process: the log file, exit status 2 when it cannot be opened, a
# window that, once closed, ends the process with status 0, and no TLS key log.
set -euo pipefail
bin=$1
fixtures="$ORMELID_SOURCE/tests/fixtures"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME"
fail() { echo "FAIL: $*" >&2; exit 1; }

# keygen.log cannot be opened (a directory of that name): a Greek message box, closed
# as a user would close it, then status 2; the file name and the system's reason on
# standard error, nothing on standard output.
mkdir -p "$work/blocked/keygen.log"
set +e
xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 800x600x24" bash -c '
  cd "$1"
  "$2" > "$4/out" 2> "$4/err" & pid=$!
  "$3" wait "Αδυναμία εκκίνησης" 30 || { kill $pid; echo "no message box" >&2; exit 11; }
  "$3" close-until-gone "Αδυναμία εκκίνησης" 30 || { kill $pid; exit 12; }
  wait $pid
' _ "$work/blocked" "$bin" "$fixtures/x11_window.py" "$work"
status=$?
set -e
[ "$status" -eq 2 ] || fail "exit status $status, expected 2"
grep -qx 'keygen.log: Is a directory' "$work/err" || fail "stderr: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "stdout not empty: $(cat "$work/out")"

# A real window in a virtual display: the title, then closed as a user would close it.
mkdir -p "$work/run"
echo "earlier line" > "$work/run/keygen.log"
# run_once [DIALOG]: a dialog that must show first is waited for and closed.
run_once() {
  xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 800x600x24" bash -c '
    cd "$1"
    "$2" > stdout.txt 2> stderr.txt & pid=$!
    "$3" wait "Δημιουργία πιστοποιητικού ΕΔΔΥ" 30 || { kill $pid; exit 11; }
    if [ -n "$4" ]; then
      "$3" wait "$4" 30 || { kill $pid; echo "no dialog \"$4\"" >&2; exit 14; }
      "$3" close-until-gone "$4" 30 || { kill $pid; exit 15; }
    fi
    "$3" close-until-gone "Δημιουργία πιστοποιητικού ΕΔΔΥ" 30 || { kill $pid; echo "the window did not close" >&2; exit 12; }
    for i in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    kill -0 $pid 2>/dev/null && { kill -9 $pid; echo "the program did not end" >&2; exit 13; }
    wait $pid
  ' _ "$work/run" "$bin" "$fixtures/x11_window.py" "${1:-}"
}
# A key-log file named in the environment is never created: the first exchange with
# the CA service (the version query, here to a port where nothing listens) must not
# reach it.
mkdir -p "$XDG_CONFIG_HOME/ZELKAR"
printf '[General]\napi_key=key\napi_host=127.0.0.1:9\n' > "$XDG_CONFIG_HOME/ZELKAR/ormelid.conf"
SSLKEYLOGFILE="$work/tls-keys" run_once "Σφάλμα στη σύνδεση με το API" || fail "first run ended with status $?"
rm "$XDG_CONFIG_HOME/ZELKAR/ormelid.conf"
grep -q "Failed to get API version" "$work/run/keygen.log" || fail "no exchange was tried"
[ ! -e "$work/tls-keys" ] || fail "the key-log file was created"
run_once || fail "second run ended with status $?"
head -n 1 "$work/run/keygen.log" | grep -qx "earlier line" || fail "earlier line lost"
rm "$work/run/keygen.log"
run_once || fail "third run ended with status $?"
[ "$(stat -c %a "$work/run/keygen.log")" = 640 ] || fail "mode $(stat -c %a "$work/run/keygen.log")"
echo "startup: passed"
