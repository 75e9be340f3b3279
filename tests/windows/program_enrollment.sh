#!/usr/bin/env bash
# A whole enrollment in the Windows program under wine, driven in a virtual display as
# a person would (scripts/demo-drive): a SoftHSM2 token reached through its DLL, the
# settings in the registry, the certificate issued by the local CA service over HTTPS.
# Then the certificate must be on the token beside the new key (seen by Linux's
# pkcs11-tool in the same token folder), the request the service received must be
# signed by that key, and the log must tell the run.
#
#   program_enrollment.sh ORMELID_EXE SOURCE_DIR [SCREENSHOT_DIR]
#
# The CA service is the one that scripts/test-windows runs (CA_SERVICE_PORT,
# CA_SERVICE_ROOT). The run has a wine prefix of its own, whose machine Root store
# holds the service's root (added by ORMELID_ADD_TO_SYSTEM_STORE, a Windows program).
# With ORMELID_KEEP_WORK=1 the work folder (screenshots, logs, token) is left for a look.
set -euo pipefail
exe=$1 source=$2 screenshots=${3:-}
fail() { echo "FAIL: $*" >&2; exit 1; }
. "$(dirname "$0")/wine_token.sh"

[ -n "${CA_SERVICE_PORT:-}" ] || fail "no CA service named in CA_SERVICE_PORT"
[ -n "${ORMELID_ADD_TO_SYSTEM_STORE:-}" ] || fail "no add_to_system_store named in ORMELID_ADD_TO_SYSTEM_STORE"

# One virtual display for everything wine does here: the first wine process of a
# prefix starts its desktop process, whose display every later window of the prefix
# shows on. Without a display then, no window of the program would ever show.
if [ "${ORMELID_OWN_DISPLAY:-}" != 1 ]; then
  ORMELID_OWN_DISPLAY=1 exec xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 1024x600x24" \
    bash "$0" "$@"
fi

work=$(mktemp -d /tmp/ormelid-wine-enrollment.XXXXXX)
export WINEPREFIX=$work/wine
wineserver=/usr/lib/wine/wineserver
trap '"$wineserver" -k 2> /dev/null || true; [ -n "${ORMELID_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT

# The token: made by Linux's SoftHSM2 in a folder that the DLL reads as well.
label="Wine Token" pin=2468 so_pin=13579
make_wine_token "$label" "$pin" "$so_pin"

mkdir -p "$WINEPREFIX"
"$wineserver" -p
/usr/lib/wine/wine64 wineboot --init > /dev/null 2>&1
"$source/scripts/wine-run" "$ORMELID_ADD_TO_SYSTEM_STORE" Root "$(windows_path "$CA_SERVICE_ROOT")" \
  || fail "the CA service's root was not added to the Root store"
# The options, where the program keeps them on Windows.
key='HKCU\Software\ZELKAR\ormelid'
reg_set() { /usr/lib/wine/wine64 reg add "$key" /v "$1" /t REG_SZ /d "$2" /f > /dev/null 2>&1; }
reg_set api_host "127.0.0.1:$CA_SERVICE_PORT"
reg_set legacy_ra false
reg_set api_key wine-test-key
reg_set default_key ECDSA

run=$work/run
mkdir -p "$run"
cd "$run"
set +e
SOFTHSM2_CONF=$(windows_path "$work/softhsm2-win.conf") \
  DEMO_DRIVE_KEYBOARD=1 DEMO_DRIVE_START_SECONDS=120 "$source/scripts/demo-drive" "$work/shots" "$label" "$pin" wine.user WINE-2026 \
  -- "$source/scripts/wine-run" "$exe" > "$work/drive.txt" 2>&1
status=$?
set -e
log=$run/keygen.log
[ "$status" -eq 0 ] || fail "the enrollment did not finish (status $status):
$(cat "$work/drive.txt" "$log" "$work/shots/program-output.txt" 2>/dev/null)"
grep -q "All certificates have been successfully imported" "$log" || fail "no import in the log:
$(cat "$log")"
if [ -n "$screenshots" ]; then
  mkdir -p "$screenshots"
  cp "$work/shots/1-token-listed.png" "$screenshots/windows-main-window.png"
fi

# The certificate stands on the token with the new key's ID.
id=$(sed -n 's/.* Generating keys .* ID \([0-9a-f]\{16\}\)$/\1/p' "$log" | tail -n 1)
[ -n "$id" ] || fail "no key ID in the log:
$(cat "$log")"
p11=(pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label "$label")
export SOFTHSM2_CONF=$work/softhsm2.conf
"${p11[@]}" --read-object --type cert --id "$id" --output-file "$work/cert.der" > /dev/null 2>&1 \
  || fail "no certificate with the ID $id on the token:
$("${p11[@]}" --login --pin "$pin" --list-objects 2>&1)"
openssl x509 -inform der -in "$work/cert.der" -noout -pubkey > "$work/cert-key.pem"

# The request that the service received for this user is signed by the key the
# certificate names.
python3 - "$(dirname "$CA_SERVICE_ROOT")/requests.jsonl" "$work/request.pem" <<'PY'
import base64, json, sys
bodies = [json.loads(base64.b64decode(r["body"])) for r in map(json.loads, open(sys.argv[1]))
          if r["path"] == "/ca/v1/issue"]
mine = [b for b in bodies if b.get("Username") == "wine.user"]
open(sys.argv[2], "w").write(mine[-1]["PKCS10"] if mine else "")
PY
openssl req -in "$work/request.pem" -noout -verify > /dev/null 2>&1 || fail "the request's signature does not verify"
openssl req -in "$work/request.pem" -noout -pubkey | cmp -s - "$work/cert-key.pem" \
  || fail "the request and the certificate name different keys"

# The settings live in the registry: closing the options window keeps there what the
# user changed (here nothing: a default such as "sign" stays out), and moves the API
# key, which an older version left there in plain text, into the Windows credential
# store.
window=$source/tests/fixtures/x11_window.py
bash -c '
  set -e
  "$1" "$2" > "$4/options-output.txt" 2>&1 &
  "$3" wait "Δημιουργία πιστοποιητικού ΕΔΔΥ" 120
  main=$(xdotool search --onlyvisible --name "^Δημιουργία πιστοποιητικού ΕΔΔΥ\$" | head -n 1)
  xdotool mousemove --window "$main" 35 25 click 1  # "Επιλογές", first on the menu bar
  "$3" wait "Επιλογές" 20
  "$3" close-until-gone "Επιλογές" 20
  "$3" close-until-gone "Δημιουργία πιστοποιητικού ΕΔΔΥ" 20
  wait' _ "$source/scripts/wine-run" "$exe" "$window" "$work" > "$work/options-drive.txt" 2>&1 \
  || fail "the options were not opened and closed:
$(cat "$work/options-drive.txt" "$work/options-output.txt")"
/usr/lib/wine/wine64 reg export 'HKCU\Software' "$work/software.reg" /y > /dev/null 2>&1
iconv -f UTF-16LE -t UTF-8 "$work/software.reg" > "$work/software.txt"
settings=$(sed -n '/^\[HKEY_CURRENT_USER\\Software\\ZELKAR\\ormelid\]/,/^$/p' "$work/software.txt")
grep -q "^\"api_host\"=\"127.0.0.1:$CA_SERVICE_PORT\"" <<< "$settings" \
  && grep -q '^"api_key"=""' <<< "$settings" && ! grep -q '^"sign"=' <<< "$settings" \
  || fail "the settings in the registry are not the saved ones:
$settings"
grep -q "ZELKAR ormelid api_key" "$work/software.txt" || fail "no API key in the credential store"
! grep -q "wine-test-key" "$work/software.txt" || fail "the API key is in the registry in plain text"
find "$WINEPREFIX/drive_c" "$run" \( -iname 'ormelid.ini' -o -iname 'ormelid.conf' \) | grep -q . \
  && fail "a settings file was written instead of the registry"
echo "enrolled under wine: key $id"
