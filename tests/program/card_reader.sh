#!/usr/bin/env bash
# A card in a reader while the first page shows, in the program as users run it: the
# build's module (p11-kit's proxy) reaches OpenSC's module, the only one registered,
# and OpenSC a card of our own in a virtual reader behind a private pcscd
# (fixtures/virtual_card). Once the page lists the card's tokens the card gets no
# APDU while the page stays open; taken out, its tokens leave the list, and put back
# they are listed again, without a new search, after which the card is left alone
# again. The page follows within about a second; the bound here is wider, so that a
# busy machine does not fail the test: scripts/bench measures the time itself.
# The worker writes "Found token" and "Removed token" as it sends the page the
# messages that list and unlist a token; the page's reaction to those is the wizard
# tests' concern.
set -euo pipefail
bin=$1
fixtures="$ORMELID_SOURCE/tests/fixtures"
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "${2:-}" != --inside ]; then
  opensc="$(pkg-config --variable=p11_module_path p11-kit-1)/opensc-pkcs11.so"
  if [ ! -e "$opensc" ]; then
    echo "card_reader: $opensc is not installed (scripts/install-deps); skipped" >&2
    exit 77
  fi
  exec bash "$fixtures/virtual_card/card_reader.sh" bash "$0" "$bin" --inside
fi

work=$(mktemp -d)
driver=""
# The program is closed even when a check failed: it is told to quit, and awaited.
trap 'touch "$work/quit" 2> /dev/null; [ -z "$driver" ] || wait "$driver" 2> /dev/null || true; rm -rf "$work"' EXIT
chmod 0755 "$work"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/home/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME/ZELKAR" && mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
printf '[General]\napi_host=127.0.0.1:9\n' > "$XDG_CONFIG_HOME/ZELKAR/ormelid.conf"

# p11-kit's per-user configuration: OpenSC's module alone, every module of the
# system's configuration blanked out.
modules="$XDG_CONFIG_HOME/pkcs11/modules"
mkdir -p "$modules"
for system in /etc/pkcs11/modules/*.module /usr/share/p11-kit/modules/*.module; do
  [ -e "$system" ] && echo "module:" > "$modules/$(basename "$system")"
done
echo "module: opensc-pkcs11.so" > "$modules/ormelid-card.module"

# p11-kit reads no user configuration in a process of root's: then the program runs as
# nobody, from copies in the work folder.
x11_window="$fixtures/x11_window.py"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$work/bin"
  cp "$bin" "$x11_window" "$work/bin/"
  bin="$work/bin/$(basename "$bin")"
  x11_window="$work/bin/$(basename "$x11_window")"
  chown -R nobody:nogroup "$work"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
run="$work/home"
log="$run/keygen.log"

# The program shows its first page until the test is done, then its window is closed.
"${as_user[@]}" xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 800x600x24" bash -c '
  cd "$1"
  "$2" > stdout.txt 2> stderr.txt & pid=$!
  "$3" wait "Δημιουργία πιστοποιητικού ΕΔΔΥ" 60 || echo "no main window" > driver.txt
  while [ ! -e "$4" ] && [ -d "${4%/*}" ] && kill -0 $pid 2> /dev/null; do sleep 0.2; done
  "$3" close-until-gone "Δημιουργία πιστοποιητικού ΕΔΔΥ" 20
  for i in $(seq 100); do kill -0 $pid 2> /dev/null || break; sleep 0.1; done
  kill $pid 2> /dev/null
  wait $pid
' _ "$run" "$bin" "$x11_window" "$work/quit" > "$work/drive.txt" 2>&1 &
driver=$!

details() { cat "$run/driver.txt" "$log" "$run/stderr.txt" "$work/drive.txt" 2> /dev/null; }
lines() {
  local count
  count=$(grep -c "$1 token OpenPGP card" "$log" 2> /dev/null) || true
  echo "${count:-0}"
}
apdus() { wc -l < "$ORMELID_CARD_APDUS"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Waits until `lines WHAT` reaches COUNT; prints the milliseconds it took.
wait_lines() {
  local what=$1 count=$2 limit_ms=$3 start
  start=$(now_ms)
  while [ "$(lines "$what")" -lt "$count" ]; do
    [ $(($(now_ms) - start)) -le "$limit_ms" ] || return 1
    sleep 0.02
  done
  echo $(($(now_ms) - start))
}
# The card's APDUs over some seconds of the page left alone.
idle_apdus() {
  local before
  before=$(apdus)
  sleep "$1"
  echo $(($(apdus) - before))
}

# OpenSC lists two tokens for the card: its user PIN and its signing PIN.
wait_lines Found 2 60000 > /dev/null || fail "the card's tokens were not listed:
$(details)"
idle=$(idle_apdus 10)
[ "$idle" -eq 0 ] || fail "$idle APDUs to the card in 10 s while the page listed it:
$(tail -n 20 "$ORMELID_CARD_APDUS")"

kill -USR1 "$ORMELID_CARD_PID"
took=$(wait_lines Removed 2 10000) || fail "the card taken out was still listed after 10 s:
$(details)"
echo "card_reader: taken out, unlisted after $took ms"
kill -USR2 "$ORMELID_CARD_PID"
took=$(wait_lines Found 4 10000) || fail "the card put back was not listed within 10 s:
$(details)"
echo "card_reader: put back, listed after $took ms"
idle=$(idle_apdus 5)
[ "$idle" -eq 0 ] || fail "$idle APDUs to the card in 5 s after it was listed again:
$(tail -n 20 "$ORMELID_CARD_APDUS")"

touch "$work/quit"
wait "$driver" || fail "the program did not end well:
$(details)"
[ ! -e "$run/driver.txt" ] || fail "$(details)"
echo "card_reader: passed"
