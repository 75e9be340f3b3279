#!/usr/bin/env bash
# The program as a process with a token present: a SoftHSM2 token, reached through the
# build's module (p11-kit's proxy, which loads SoftHSM2 from its system registration;
# SoftHSM2 reads SOFTHSM2_CONF). The real window under Xvfb discovers the token and,
# closed as a user closes it, ends the process with status 0.
set -euo pipefail
bin=$1
fixtures="$ORMELID_SOURCE/tests/fixtures"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/home/run"
mkdir -p "$HOME" && mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/softhsm/tokens"
cat > "$work/softhsm/softhsm2.conf" <<CONF
directories.tokendir = $work/softhsm/tokens
objectstore.backend = file
log.level = ERROR
CONF
export SOFTHSM2_CONF="$work/softhsm/softhsm2.conf"
label="quit test token"
softhsm2-util --init-token --free --label "$label" --pin 1234 --so-pin 12345678 > /dev/null
module=$(pkg-config --variable=proxy_module p11-kit-1)

# Started, waited for until the token is listed in the log, then closed.
mkdir -p "$work/run"
set +e
xvfb-run -a -s "-screen 0 800x600x24" bash -c '
  cd "$1"
  "$2" > stdout.txt 2> stderr.txt & pid=$!
  "$3" wait "Δημιουργία πιστοποιητικού ΕΔΔΥ" 30 || { kill $pid; exit 11; }
  for i in $(seq 300); do grep -q "Found token $4 " keygen.log 2>/dev/null && break; sleep 0.1; done
  "$3" close "Δημιουργία πιστοποιητικού ΕΔΔΥ"
  for i in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && { kill $pid; exit 12; }
  wait $pid
' _ "$work/run" "$bin" "$fixtures/x11_window.py" "$label"
status=$?
set -e
log="$work/run/keygen.log"
[ "$status" -eq 0 ] || fail "exit status $status; log:
$(cat "$log" "$work/run/stderr.txt" 2>/dev/null)"
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
grep -Eqx "$stamp Trying PKCS#11 library $module" "$log" || fail "no module line; log:
$(cat "$log")"
grep -Eqx "$stamp Found token $label SoftHSM project SoftHSM v2 on slot [0-9]+" "$log" || fail "token not found; log:
$(cat "$log")"
echo "quit_releases_token: passed"
