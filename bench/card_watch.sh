#!/usr/bin/env bash
# What the first page costs while it waits, with a card in a reader, on a machine set
# up as a Debian desktop is: the program's module (p11-kit's proxy) reaches every
# module that the system registers, from a private copy of /usr/share/p11-kit/modules
# (SoftHSM2 with a token of its own), OpenSC among them with our card in a virtual
# reader behind a private pcscd (tests/fixtures/virtual_card).
#   bench/card_watch.sh PROGRAM MICRO_BENCHMARKS OUTPUT [IDLE_SECONDS] [ROUNDS]
# Writes OUTPUT, one "name value" line a figure:
#   look_cpu_us, look_wall_us   one look of the token watch through the proxy
#                               (micro-benchmark token_watch_look/program_module)
#   idle_seconds                how long the page was left alone (default 60)
#   idle_apdus_per_minute       the card's APDUs meanwhile, once the page listed it
#   idle_cpu_ms_per_minute      the program's CPU time meanwhile, all its threads
#   out_ms, in_ms               a card taken out, put back, until the worker reports it
#                               to the page: one line per round (default 5)
# The program runs on a virtual display (Xvfb); as nobody when run by root, since
# p11-kit reads no user configuration in a process of root's. Exits 77 when the card's
# parts are not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixtures="$here/../tests/fixtures"
fail() { echo "card_watch: $*" >&2; exit 1; }

if [ "${1:-}" != --inside ]; then
  [ "$#" -ge 3 ] || { echo "usage: bench/card_watch.sh PROGRAM MICRO_BENCHMARKS OUTPUT [IDLE_SECONDS] [ROUNDS]" >&2; exit 2; }
  exec bash "$fixtures/virtual_card/card_reader.sh" bash "$0" --inside "$@"
fi
shift
program=$1 micro=$2 output=$3 idle_seconds=${4:-60} rounds=${5:-5}

work=$(mktemp -d /tmp/ormelid-card-watch.XXXXXX)
trap 'touch "$work/quit" 2> /dev/null; wait 2> /dev/null || true; rm -rf "$work"' EXIT
chmod 0755 "$work"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/home/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME/ZELKAR" "$work/tokens" && mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
printf '[General]\napi_host=127.0.0.1:9\n' > "$XDG_CONFIG_HOME/ZELKAR/ormelid.conf"

# The system's module configuration, copied as the user's: the same modules.
mkdir -p "$XDG_CONFIG_HOME/pkcs11/modules"
cp /usr/share/p11-kit/modules/*.module "$XDG_CONFIG_HOME/pkcs11/modules/"
export SOFTHSM2_CONF="$work/softhsm2.conf"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" > "$SOFTHSM2_CONF"
softhsm2-util --init-token --free --label "bench token" --pin 1234 --so-pin 12345678 > /dev/null

mkdir -p "$work/bin"
cp "$program" "$micro" "$fixtures/x11_window.py" "$work/bin/"
program="$work/bin/$(basename "$program")"
micro="$work/bin/$(basename "$micro")"
x11_window="$work/bin/x11_window.py"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$work"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi

echo "card_watch: one look through the proxy" >&2
(cd "$work" && "${as_user[@]}" "$micro" --benchmark_filter='token_watch_look/program_module$' \
  --benchmark_min_time=2 --benchmark_out="$work/micro.json" --benchmark_out_format=json > "$work/micro.txt" 2>&1) \
  || fail "the micro-benchmark failed: $(tail -n 20 "$work/micro.txt")"
python3 - "$work/micro.json" > "$output" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
scale = {"ns": 1e-3, "us": 1, "ms": 1e3, "s": 1e6}[b.get("time_unit", "us")]
print("look_cpu_us %.1f" % (b["cpu_time"] * scale))
print("look_wall_us %.1f" % (b["real_time"] * scale))
PY

run="$work/home"
log="$run/keygen.log"
echo "card_watch: the first page left alone for $idle_seconds s, then $rounds rounds of the card out and in" >&2
"${as_user[@]}" xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 800x600x24" bash -c '
  cd "$1"
  "$2" > stdout.txt 2> stderr.txt & pid=$!
  echo $pid > program.pid
  "$3" wait "Δημιουργία πιστοποιητικού ΕΔΔΥ" 60 || echo "no main window" > driver.txt
  while [ ! -e "$4" ] && [ -d "${4%/*}" ] && kill -0 $pid 2> /dev/null; do sleep 0.2; done
  "$3" close-until-gone "Δημιουργία πιστοποιητικού ΕΔΔΥ" 20
  for i in $(seq 100); do kill -0 $pid 2> /dev/null || break; sleep 0.1; done
  kill $pid 2> /dev/null
  wait $pid
' _ "$run" "$program" "$x11_window" "$work/quit" > "$work/drive.txt" 2>&1 &

lines() {
  local count
  count=$(grep -c "$1 token OpenPGP card" "$log" 2> /dev/null) || true
  echo "${count:-0}"
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
wait_lines() {
  local what=$1 count=$2 start
  start=$(now_ms)
  while [ "$(lines "$what")" -lt "$count" ]; do
    [ $(($(now_ms) - start)) -le 30000 ] || fail "no \"$what token\" line $count within 30 s: $(cat "$log")"
    sleep 0.02
  done
  echo $(($(now_ms) - start))
}
# User and system time of the whole program, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$(cat "$run/program.pid")/stat"; }

wait_lines Found 2 > /dev/null
sleep 2
apdus_before=$(wc -l < "$ORMELID_CARD_APDUS")
cpu_before=$(cpu_ticks)
sleep "$idle_seconds"
apdus=$(($(wc -l < "$ORMELID_CARD_APDUS") - apdus_before))
cpu=$(($(cpu_ticks) - cpu_before))
ticks=$(getconf CLK_TCK)
{
  echo "idle_seconds $idle_seconds"
  echo "idle_apdus_per_minute $((apdus * 60 / idle_seconds))"
  echo "idle_cpu_ms_per_minute $((cpu * 1000 * 60 / ticks / idle_seconds))"
} >> "$output"

found=2 removed=0
for _ in $(seq "$rounds"); do
  kill -USR1 "$ORMELID_CARD_PID"
  removed=$((removed + 2))
  echo "out_ms $(wait_lines Removed "$removed")" >> "$output"
  sleep 1.5
  kill -USR2 "$ORMELID_CARD_PID"
  found=$((found + 2))
  echo "in_ms $(wait_lines Found "$found")" >> "$output"
  sleep 1.5
done
touch "$work/quit"
wait
