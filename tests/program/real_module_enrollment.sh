#!/usr/bin/env bash
# A whole enrollment in the program, with the certificate issued by the local CA
# service, on each real module beside SoftHSM2 (fixtures/real_modules): tpm2-pkcs11
# with its default key P-256, opencryptoki's software token (which has no EC
# mechanism) with RSA 2048. The module is the only one behind p11-kit's proxy. The
# run is driven in a virtual display as a person would (scripts/demo-drive); then the
# certificate must stand beside a private key that can never leave the token.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
fixtures="$ORMELID_SOURCE/tests/fixtures"
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "${2:-}" = --inside ]; then
  # Beside the module's token: everything of this run in a work folder of its own.
  default_key=$3
  work=$(mktemp -d)
  service_pid=""
  trap '[ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
  export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/home/run"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME/ZELKAR" && mkdir -p -m 0700 "$XDG_RUNTIME_DIR"

  # p11-kit's per-user configuration: this module alone.
  modules="$XDG_CONFIG_HOME/pkcs11/modules"
  mkdir -p "$modules"
  for system in /etc/pkcs11/modules/*.module /usr/share/p11-kit/modules/*.module; do
    [ -e "$system" ] && echo "module:" > "$modules/$(basename "$system")"
  done
  echo "module: $ORMELID_REAL_MODULE" > "$modules/ormelid-real.module"

  service_pid=$("$fixtures/ca_service/start-service.sh" "$work/ca")
  # shellcheck source=/dev/null
  . "$work/ca/service.env"
  printf '[General]\napi_host=127.0.0.1:%s\nlegacy_ra=false\napi_key=real-module-key\ndefault_key=%s\n' \
    "$CA_SERVICE_PORT" "$default_key" > "$XDG_CONFIG_HOME/ZELKAR/ormelid.conf"

  # p11-kit reads no user configuration in a process of root's: then the program runs
  # as nobody (in opencryptoki's group, which its module admits alone).
  run="$work/run"
  mkdir -p "$run"
  cp "$bin" "$CA_SERVICE_ROOT" "$work/"
  # So is the driver, with what it uses: the source tree may lie where nobody may not go.
  tools="$work/tools"
  mkdir -p "$tools/scripts" "$tools/tests/fixtures"
  cp "$ORMELID_SOURCE/scripts/demo-drive" "$ORMELID_SOURCE/scripts/demo-session-bus.conf" "$tools/scripts/"
  cp "$fixtures/x11_window.py" "$tools/tests/fixtures/"
  bin="$work/$(basename "$bin")"
  root_pem="$work/$(basename "$CA_SERVICE_ROOT")"
  as_user=()
  if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody:nogroup "$work"
    chmod a+x "$work"
    as_user=(setpriv --reuid=nobody --regid=nogroup --groups="$(getent group pkcs11 | cut -d: -f3)")
  fi
  # The program's session bus offers no credential store: the TPM's, where its module
  # finds the resource manager, or else a private one.
  bus=()
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || bus=(dbus-run-session --config-file="$tools/scripts/demo-session-bus.conf" --)
  set +e
  (cd "$run" && "${as_user[@]}" xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 1024x600x24" \
     "$tools/scripts/demo-drive" "$work/shots" "$ORMELID_REAL_LABEL" "$ORMELID_REAL_PIN" \
     real.user REAL-2026 -- "${bus[@]}" env SSL_CERT_FILE="$root_pem" "$bin") > "$work/drive.txt" 2>&1
  status=$?
  set -e
  log="$run/keygen.log"
  [ "$status" -eq 0 ] || fail "the enrollment did not finish (status $status):
$(cat "$work/drive.txt" "$log" "$work/shots/program-output.txt" 2>/dev/null)"
  grep -q "All certificates have been successfully imported" "$log" || fail "no import in the log:
$(cat "$log")"

  # The certificate stands beside its private key, which cannot leave the token.
  id=$(sed -n 's/.* Generating keys .* ID \([0-9a-f]\{16\}\)$/\1/p' "$log" | tail -n 1)
  [ -n "$id" ] || fail "no key ID in the log"
  listing=$(pkcs11-tool --module "$ORMELID_REAL_MODULE" --token-label "$ORMELID_REAL_LABEL" --login \
    --pin "$ORMELID_REAL_PIN" --list-objects 2>&1)
  objects=$(awk -v id="$id" '
    /^[A-Z]/ { header = $0 }
    /^ *ID: / && $2 == id { print header }' <<< "$listing")
  grep -q "^Certificate Object" <<< "$objects" || fail "no certificate with the ID $id:
$listing"
  access=$(awk -v id="$id" '
    /^Private Key Object/ { private = 1; next } /^[A-Z]/ { private = 0 }
    private && /^ *ID: / { mine = ($2 == id) }
    private && mine && /^ *Access: / { print; exit }' <<< "$listing")
  grep -q "never extractable" <<< "$access" && ! grep -qE "(^|, |: *)extractable" <<< "$access" \
    || fail "the private key $id can leave the token: '$access'
$listing"
  echo "enrolled on $ORMELID_REAL_MODULE: key $id"
  exit 0
fi

status=0
bash "$fixtures/real_modules/tpm2-token.sh" bash "$0" "$bin" --inside ECDSA || status=1
set +e
bash "$fixtures/real_modules/opencryptoki-token.sh" bash "$0" "$bin" --inside RSA
ock=$?
set -e
[ "$ock" -eq 0 ] || [ "$ock" -eq 77 ] || status=1
exit $status
