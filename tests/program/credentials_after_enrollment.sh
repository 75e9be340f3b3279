#!/usr/bin/env bash
# A whole enrollment in the program as users run it, over HTTP/2 (nghttpx in front of
# the local CA service), and then the program left open on its first page: 3 s later
# its memory holds no copy of the enrollment code and none of the issue's body. Reading
# another process's memory takes root.
set -euo pipefail
bin=$1
test_module=$ORMELID_TEST_MODULE
fixtures="$ORMELID_SOURCE/tests/fixtures"
work=$(mktemp -d)
service_pid=""
trap '[ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  echo "reading the program's memory needs root: not tried"
  exit 77
fi
label="memory token"
pin=1234
. "$fixtures/program_token.sh"

service_pid=$("$fixtures/ca_service/start-service.sh" "$work/ca" --http2)
# shellcheck source=/dev/null
. "$work/ca/service.env"
if [ -z "${CA_SERVICE_HTTP2_PORT:-}" ]; then
  echo "nghttpx (nghttp2-proxy) is not installed: not tried"
  exit 77
fi
code="enrollM3m0ry-$RANDOM$RANDOM"
printf '[General]\napi_host=127.0.0.1:%s\nlegacy_ra=false\napi_key=memory-key\ndefault_key=ECDSA\n' \
  "$CA_SERVICE_HTTP2_PORT" > "$XDG_CONFIG_HOME/ZELKAR/ormelid.conf"
cp "$CA_SERVICE_ROOT" "$work/root.pem"
tools="$work/tools"
mkdir -p "$tools/scripts" "$tools/tests/fixtures"
cp "$ORMELID_SOURCE/scripts/demo-drive" "$ORMELID_SOURCE/scripts/demo-session-bus.conf" "$tools/scripts/"
cp "$fixtures/x11_window.py" "$tools/tests/fixtures/"

# The driver runs as the program's user; the look, as root, out here: the hook hands
# over the process group and waits until the look is done.
cat > "$tools/hand-over" <<'HOOK'
#!/bin/sh
echo "$1" > "$ORMELID_LOOK/group"
for _ in $(seq 600); do [ -e "$ORMELID_LOOK/done" ] && exit 0; sleep 0.1; done
exit 1
HOOK
chmod +x "$tools/hand-over"
mkdir -p "$work/look"
program_token_hand_over

(cd "$run" && "${as_user[@]}" env ORMELID_LOOK="$work/look" DEMO_DRIVE_BEFORE_CLOSE="$tools/hand-over" \
   xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 1024x600x24" \
   "$tools/scripts/demo-drive" "$work/shots" "$label" "$pin" memory.user "$code" -- \
   dbus-run-session --config-file="$tools/scripts/demo-session-bus.conf" -- \
   env SSL_CERT_FILE="$work/root.pem" "$bin") > "$work/drive.txt" 2>&1 &
drive=$!
for _ in $(seq 1800); do
  [ -s "$work/look/group" ] && break
  kill -0 "$drive" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/look/group" ] || fail "the enrollment did not finish:
$(cat "$work/drive.txt" "$run/keygen.log" "$work/shots/program-output.txt" 2>/dev/null)"
grep -q "All certificates have been successfully imported" "$run/keygen.log" || fail "no import in the log"
grep -q "Sending certificate request for memory.user" "$run/keygen.log" || fail "no issue in the log"
pid=""
for candidate in $(pgrep -s "$(cat "$work/look/group")"); do
  [ "$(readlink "/proc/$candidate/exe")" = "$bin" ] && pid=$candidate
done
[ -n "$pid" ] || fail "the program is not running"

sleep 3
# Every writable mapping of the process, read as root; the issue's body begins with
# the API key's member.
copies=$(python3 - "$pid" "$code" <<'PY'
import re, sys
pid, code = sys.argv[1], sys.argv[2].encode()
markers = {"code": code, "body": b'{"APIKey":"memory-key","EnrollmentCode"'}
found = {name: 0 for name in markers}
with open("/proc/%s/maps" % pid) as maps, open("/proc/%s/mem" % pid, "rb", 0) as mem:
    for line in maps:
        start, end, perms = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+)", line).groups()
        if "w" not in perms:
            continue
        # In pieces that overlap by more than a marker, each marker counted in the
        # piece where it starts.
        at, stop, piece = int(start, 16), int(end, 16), 1 << 24
        while at < stop:
            try:
                mem.seek(at)
                data = mem.read(min(piece + 64, stop - at))
            except (OSError, ValueError, OverflowError):
                break
            for name, marker in markers.items():
                found[name] += sum(1 for m in re.finditer(re.escape(marker), data) if m.start() < piece)
            at += piece
print(found["code"], found["body"])
PY
)
touch "$work/look/done"
wait "$drive" || fail "the run did not end well:
$(cat "$work/drive.txt")"
# nghttpx names the protocol that reached it in the Via header it adds.
python3 - "$work/ca/requests.jsonl" <<'PY' || fail "the issue did not come over HTTP/2"
import json, sys
issues = [json.loads(line) for line in open(sys.argv[1]) if '"/ca/v1/issue"' in line]
vias = [value for entry in issues for name, value in entry["headers"] if name.lower() == "via"]
sys.exit(0 if issues and all(v.startswith("2 ") for v in vias) and len(vias) == len(issues) else 1)
PY
[ "$copies" = "0 0" ] || fail "copies left in the open program (enrollment code, issue body): $copies"
echo "credentials after enrollment: passed"
