#!/usr/bin/env bash
# The program in a working folder that others can write: a keygen.log planted as a
# link, or left there by another user, stops the start with status 2 and the reason on
# standard error, and is left as it was. A running program cannot dump core, and other
# processes of its user cannot read its memory.
set -euo pipefail
bin=$1
work=$(mktemp -d)
chmod 0755 "$work"
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/home/run"
mkdir -p "$HOME" && mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
export QT_QPA_PLATFORM=offscreen
fail() { echo "FAIL: $*" >&2; exit 1; }

# The refusal is shown in a Greek message box, closed as a user would close it.
refused() {  # folder, expected reason
  set +e
  env -u QT_QPA_PLATFORM xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 800x600x24" bash -c '
    cd "$1"
    timeout 60 "$2" > "$4/out" 2> "$4/err" & pid=$!
    "$3" wait "Αδυναμία εκκίνησης" 30 || { kill $pid; echo "no message box" >&2; exit 11; }
    "$3" close-until-gone "Αδυναμία εκκίνησης" 30 || { kill $pid; exit 12; }
    wait $pid
  ' _ "$1" "$bin" "$ORMELID_SOURCE/tests/fixtures/x11_window.py" "$work"
  local status=$?
  set -e
  [ "$status" -eq 2 ] || fail "$1: exit status $status, expected 2"
  grep -qx "keygen.log: $2" "$work/err" || fail "$1: stderr: $(cat "$work/err")"
  [ ! -s "$work/out" ] || fail "$1: stdout not empty: $(cat "$work/out")"
}

# A link to another file, and a link to a file not made yet.
mkdir -p "$work/linked" "$work/elsewhere"
echo "their file" > "$work/elsewhere/victim"
ln -s "$work/elsewhere/victim" "$work/linked/keygen.log"
refused "$work/linked" "refusing to follow a symbolic link"
[ "$(cat "$work/elsewhere/victim")" = "their file" ] || fail "the linked file was written"
ln -sfn "$work/elsewhere/new" "$work/linked/keygen.log"
refused "$work/linked" "refusing to follow a symbolic link"
[ ! -e "$work/elsewhere/new" ] || fail "a file was made through the link"

# A log that another user made, writable by all.
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$work/theirs"
  echo "their line" > "$work/theirs/keygen.log"
  chown nobody "$work/theirs/keygen.log"
  chmod 0666 "$work/theirs/keygen.log"
  refused "$work/theirs" "owned by another user"
  [ "$(cat "$work/theirs/keygen.log")" = "their line" ] || fail "another user's log was written"
else
  echo "startup as root only: a keygen.log of another user (skipped)"
fi

# Root may read any process's memory anyway: the program then runs as nobody, from a
# copy in a folder that nobody may enter.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$work/bin"
  cp "$bin" "$work/bin/"
  bin="$work/bin/$(basename "$bin")"
  chmod -R a+rX "$work/bin"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
mkdir -p "$work/run"
chmod 0777 "$work/run" "$HOME"
(cd "$work/run" && exec "${as_user[@]}" "$bin" > "$work/run/stdout.txt" 2> "$work/run/stderr.txt") &
pid=$!
# The log exists once the start has passed the point where dumps are switched off.
for _ in $(seq 300); do [ -e "$work/run/keygen.log" ] && break; sleep 0.1; done
[ -e "$work/run/keygen.log" ] || fail "the program never opened its log: $(cat "$work/run/stderr.txt")"
target=$pid
grep -Eq '^Max core file size +0 +0 ' "/proc/$target/limits" || fail "core dumps allowed: $(grep core "/proc/$target/limits")"
# A process that cannot be dumped has its /proc entries owned by root, out of its
# user's reach.
[ "$(stat -c %u "/proc/$target/mem")" = 0 ] || fail "the memory of the process is readable by its user"
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
echo "unsafe files and dumps: passed"
