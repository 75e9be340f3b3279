#!/usr/bin/env bash
# What a screen reader finds, read over AT-SPI: the program runs under Xvfb on a
# private session bus that starts only the accessibility bus, with a SoftHSM2 token
# behind the build's module (fixtures/program_token.sh). accessibility_tree.py walks
# its windows and drives it from the keyboard alone; every window it meets must lie
# on the 1280x800 screen.
#
# accessibility.sh PROGRAM [hidpi]: with "hidpi" the program runs at twice the scale,
# the token says few PIN tries are left (the PIN dialog warns at length), and a wrong
# PIN brings the failure box too.
set -euo pipefail
bin=$1
test_module=$ORMELID_TEST_MODULE
fixtures="$ORMELID_SOURCE/tests/fixtures"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$test_module" ] || fail "no test module at '$test_module'"
/usr/bin/python3 -c "import pyatspi" 2> /dev/null || fail "python3-pyatspi is not installed (scripts/install-deps)"
[ -f /usr/share/dbus-1/services/org.a11y.Bus.service ] || fail "at-spi2-core is not installed (scripts/install-deps)"
label="a11y token"
pin=1234
. "$fixtures/program_token.sh"
cp "$here/accessibility_tree.py" "$work/"

# The session bus knows one service: the accessibility bus's launcher.
mkdir -p "$work/services"
cp /usr/share/dbus-1/services/org.a11y.Bus.service "$work/services/"
cat > "$work/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$work/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
# The About window names the commit that the program was built from.
revision=$(git -C "$ORMELID_SOURCE" rev-parse HEAD 2> /dev/null | cut -c1-8) || true
printf '[General]\napi_host=127.0.0.1:9\n' > "$XDG_CONFIG_HOME/ZELKAR/ormelid.conf"
mode=()
if [ "${2:-}" = hidpi ]; then
  export ORMELID_TEST_MODULE_CONTROL="$work/control.txt"
  echo "token-flags 0x10000" > "$ORMELID_TEST_MODULE_CONTROL" # CKF_USER_PIN_COUNT_LOW
  mode=(QT_SCALE_FACTOR=2 ORMELID_WRONG_PIN=9999)
fi
program_token_hand_over

set +e
(cd "$run" && "${as_user[@]}" env QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 ORMELID_SCREEN=1280x800 "${mode[@]}" \
   ORMELID_REVISION="$revision" ORMELID_SETTINGS="$XDG_CONFIG_HOME/ZELKAR/ormelid.conf" \
   xvfb-run -a -n "$((100 + RANDOM % 800))" -e "$work/xvfb.txt" -s "-screen 0 1280x800x24 -noreset" \
   dbus-run-session --config-file="$work/session.conf" -- \
   /usr/bin/python3 "$work/accessibility_tree.py" "$bin" "$label") > "$work/walk.txt" 2>&1
status=$?
set -e
[ "$status" -eq 0 ] || fail "status $status:
$(cat "$work/walk.txt")
--- keygen.log:
$(cat "$run/keygen.log" 2>/dev/null)
--- the program's output:
$(grep -v -i tcti "$run/program-output.txt" 2>/dev/null | tail -n 40)
--- the X server's output:
$(cat "$work/xvfb.txt" 2>/dev/null)"
cat "$work/walk.txt"
echo "accessibility${2:+ ($2)}: passed"
