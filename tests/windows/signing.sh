#!/usr/bin/env bash
# Authenticode signatures made by scripts/package-windows and scripts/sign-windows, with
# a code-signing certificate under a test root and a local RFC 3161 time-stamping
# service, both made at test time:
# - with a PKCS#12 file and a time-stamping URL, every PE file the packages ship, the
#   uninstaller that the installer writes (taken from an installation under wine), the
#   installer and the MSI package pass `osslsigncode verify`, signed by that certificate
#   and time-stamped by the service;
# - one changed byte makes the verification of each kind fail;
# - with the key on a PKCS#11 token (SoftHSM2), a program is signed as well, and signed
#   twice without a time stamp it gives the same bytes.
#   signing.sh              (ORMELID_SOURCE, ORMELID_BUILD in the environment)
. "$(dirname "$0")/installer_common.sh"
in_display "$@"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY

# The test root, the code-signing certificate it issues and the time-stamping one.
pki=$work/pki
mkdir -p "$pki"
issue() {  # NAME SUBJECT EXTENDED_KEY_USAGE
  openssl req -newkey rsa:3072 -nodes -keyout "$pki/$1.key" -out "$pki/$1.csr" -subj "/CN=$2" 2> /dev/null
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' "$3" \
    > "$pki/$1.ext"
  openssl x509 -req -in "$pki/$1.csr" -CA "$pki/root.pem" -CAkey "$pki/root.key" -CAcreateserial \
    -days 30 -extfile "$pki/$1.ext" -out "$pki/$1.pem" 2> /dev/null
}
openssl req -x509 -newkey rsa:3072 -nodes -keyout "$pki/root.key" -out "$pki/root.pem" -days 30 \
  -subj "/CN=ormelid test root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2> /dev/null
issue signing "ormelid test code signing" codeSigning
issue tsa "ormelid test time stamping" critical,timeStamping
cat "$pki/signing.pem" "$pki/root.pem" > "$pki/signing-chain.pem"
openssl pkcs12 -export -inkey "$pki/signing.key" -in "$pki/signing.pem" -certfile "$pki/root.pem" \
  -passout pass:p12-password -out "$pki/signing.p12"
mkdir -p "$work/tsa"
cp "$pki/tsa.pem" "$pki/tsa.key" "$work/tsa/"
cat "$pki/tsa.pem" "$pki/root.pem" > "$work/tsa/tsa-chain.pem"
/usr/bin/python3 "$ORMELID_SOURCE/tests/windows/timestamp_service.py" "$work/tsa" > "$work/tsa.log" 2>&1 &
tsa_pid=$!
trap 'kill "$tsa_pid" 2> /dev/null || true' EXIT
wait_for 20 test -s "$work/tsa/port" || fail "the time-stamping service did not start: $(cat "$work/tsa.log")"

# Fails unless FILE verifies: signed by the test certificate, and time-stamped when
# asked for ("timestamped").
verify() {
  local file=$1 out=$work/verify.txt
  osslsigncode verify -CAfile "$pki/root.pem" -TSA-CAfile "$pki/root.pem" -in "$file" > "$out" 2>&1 \
    || fail "$(basename "$file") does not verify: $(cat "$out")"
  grep -qxF "Signature verification: ok" "$out" && grep -qF "Subject: /CN=ormelid test code signing" "$out" \
    || fail "$(basename "$file"): not signed by the test certificate: $(cat "$out")"
  if [ "${2:-}" = timestamped ]; then
    grep -qxF "Timestamp Server Signature verification: ok" "$out" \
      && grep -qF "Subject: /CN=ormelid test time stamping" "$out" \
      || fail "$(basename "$file"): no time stamp of the test service: $(cat "$out")"
  fi
}
# Fails unless FILE, with one byte changed at OFFSET, no longer verifies.
changed_byte_fails() {
  local file=$1 offset=$2 copy=$work/changed-$(basename "$1")
  cp "$file" "$copy"
  local byte
  byte=$(od -An -tu1 -j "$offset" -N1 "$copy" | tr -d ' ')
  printf "$(printf '\\%03o' $(( (byte + 1) % 256 )))" | dd of="$copy" bs=1 seek="$offset" conv=notrunc status=none
  ! osslsigncode verify -CAfile "$pki/root.pem" -TSA-CAfile "$pki/root.pem" -in "$copy" > "$work/changed.txt" 2>&1 \
    || fail "$(basename "$file") with the byte at $offset changed still verifies"
  grep -qF "MISMATCH" "$work/changed.txt" || fail "$(basename "$file"), changed: not a digest mismatch: $(cat "$work/changed.txt")"
}

export ORMELID_SIGN_PKCS12=$pki/signing.p12 ORMELID_SIGN_PASSWORD=p12-password
export ORMELID_SIGN_TIMESTAMP_URL="http://127.0.0.1:$(cat "$work/tsa/port")/"
"$ORMELID_SOURCE/scripts/package-windows" --from "$ORMELID_BUILD" "$work/package" > "$work/package.log" 2>&1 \
  || { cat "$work/package.log"; fail "package-windows failed"; }
! grep -q "not signed" "$work/package.log" || fail "packages with a key said to be unsigned"
package=$work/package
installer=$package/ormelid-setup-$version.exe
msi=$package/ormelid-$version.msi

# Every PE file shipped (known by its "MZ" start, not its name), then the packages.
shipped=0
while read -r file; do
  [ "$(head -c 2 "$package/stage/$file")" = MZ ] || continue
  verify "$package/stage/$file" timestamped
  shipped=$((shipped + 1))
done < "$package/files.txt"
[ "$shipped" -ge 10 ] || fail "only $shipped PE files in the stage"
verify "$installer" timestamped
verify "$msi" timestamped
[ "$(wc -l < "$work/tsa/queries.log")" -ge $((shipped + 3)) ] || fail "fewer time stamps than signatures: $(cat "$work/tsa/queries.log")"

# The uninstaller, as the installer writes it.
timeout 120 "$wine" "$(winepath_w "$installer")" /S || fail "the installer ended with status $?"
verify "$(unix_path 'C:\Program Files\ormelid\uninstall.exe')" timestamped

# In a program, in the installer's packed data and in the MSI package's cabinet.
size() { stat -c %s "$1"; }
changed_byte_fails "$package/stage/ormelid.exe" $(( $(size "$package/stage/ormelid.exe") / 2 ))
changed_byte_fails "$installer" $(( $(size "$installer") / 2 ))
cabinet=$(grep -abo MSCF "$msi" | head -n 1 | cut -d: -f1)
[ -n "$cabinet" ] || fail "no cabinet in the MSI package"
changed_byte_fails "$msi" $(( cabinet + 4096 ))

# The key on a PKCS#11 token, no time stamp.
unset ORMELID_SIGN_PKCS12 ORMELID_SIGN_TIMESTAMP_URL
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\n' "$work" > "$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
softhsm2-util --init-token --free --label code-signing --pin 4321 --so-pin 87654321 > /dev/null
openssl pkcs8 -topk8 -nocrypt -in "$pki/signing.key" -out "$pki/signing.pk8"
softhsm2-util --import "$pki/signing.pk8" --token code-signing --label ormelid --id 01 --pin 4321 > /dev/null
export ORMELID_SIGN_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so ORMELID_SIGN_CERTS=$pki/signing-chain.pem
export ORMELID_SIGN_PKCS11_KEY="pkcs11:token=code-signing;object=ormelid;type=private" ORMELID_SIGN_PASSWORD=4321
export SOURCE_DATE_EPOCH=1765000000
for copy in first second; do
  x86_64-w64-mingw32-strip -o "$work/$copy.exe" "$ORMELID_BUILD/ui/program/ormelid.exe"
  "$ORMELID_SOURCE/scripts/sign-windows" "$work/$copy.exe" || fail "signing with the token failed"
  verify "$work/$copy.exe"
done
cmp "$work/first.exe" "$work/second.exe" || fail "the same program signed twice with the same key differs"
"$wineserver" -k
timeout 30 "$wineserver" -w || true
