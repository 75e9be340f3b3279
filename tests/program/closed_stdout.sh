#!/usr/bin/env bash
# The program with a standard output whose reader has gone: it is not killed by the
# broken pipe, its log lines still reach keygen.log, and closing its window ends it
# with status 0.
set -euo pipefail
bin=$1
fixtures="$ORMELID_SOURCE/tests/fixtures"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_RUNTIME_DIR="$work/home/run"
mkdir -p "$HOME" && mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
# No session bus: nothing of the user's is reached.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Runs a command with its standard output on a pipe whose read end is already
# closed, and SIGPIPE at its default action whatever the calling shell did with it.
cat > "$work/closed_stdout.py" <<'PY'
import os, signal, sys
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
r, w = os.pipe()
os.close(r)
os.dup2(w, 1)
os.close(w)
os.execvp(sys.argv[1], sys.argv[1:])
PY

# The pipe does what it should: a program that leaves SIGPIPE alone dies of it.
set +e
python3 "$work/closed_stdout.py" /bin/echo line
status=$?
set -e
[ "$status" -eq 141 ] || fail "echo on the closed pipe ended with status $status, expected 141"

mkdir -p "$work/run"
set +e
xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 800x600x24" bash -c '
  cd "$1"
  python3 "$4" "$2" 2> stderr.txt & pid=$!
  "$3" wait "Δημιουργία πιστοποιητικού ΕΔΔΥ" 30 || { kill $pid 2>/dev/null; exit 11; }
  for i in $(seq 300); do grep -q "Getting API version" keygen.log 2>/dev/null && break; sleep 0.1; done
  "$3" close-until-gone "Δημιουργία πιστοποιητικού ΕΔΔΥ" 30 || { kill $pid; echo "the window did not close" >&2; exit 12; }
  for i in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && { kill -9 $pid; echo "the program did not end" >&2; exit 13; }
  wait $pid
' _ "$work/run" "$bin" "$fixtures/x11_window.py" "$work/closed_stdout.py"
status=$?
set -e
log="$work/run/keygen.log"
[ "$status" -eq 0 ] || fail "exit status $status; log, stderr:
$(cat "$log" "$work/run/stderr.txt" 2>/dev/null)"
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
# A worker's line, written while standard output was already broken.
grep -Eqx "$stamp Getting API version" "$log" \
  || fail "the start-up's lines are not in keygen.log:
$(cat "$log" 2>/dev/null)"
echo "closed_stdout: passed"
