#!/usr/bin/env bash
# The Windows program under wine on a 1920x1080 screen, first at 96 DPI (100 %), then
# at 144 DPI (150 %, the LogPixels of wine's registry): the main window, "Επιλογές",
# "Προηγμένες Επιλογές", "Πληροφορίες" and the PIN dialog must each come out about
# 1.5 times as large at 144 as at 96 and lie on the screen, and in the screenshots
# the check boxes of "Προηγμένες Επιλογές" must grow with the text beside them. The
# screenshots at 144 DPI are left in SCREENSHOT_DIR.
#
#   high_dpi.sh ORMELID_EXE SOURCE_DIR [SCREENSHOT_DIR]
#
# A SoftHSM2 token reached through its DLL fills the token list, so the first page is
# the one with "Εκκίνηση", which leads to the PIN dialog. The run has a wine prefix of
# its own. With ORMELID_KEEP_WORK=1 the work folder (screenshots, logs) is left.
set -euo pipefail
exe=$1 source=$2 screenshots=${3:-}
fail() { echo "FAIL: $*" >&2; exit 1; }
. "$(dirname "$0")/wine_token.sh"

if [ "${ORMELID_OWN_DISPLAY:-}" != 1 ]; then
  ORMELID_OWN_DISPLAY=1 exec xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 1920x1080x24" \
    bash "$0" "$@"
fi

work=$(mktemp -d /tmp/ormelid-wine-high-dpi.XXXXXX)
export WINEPREFIX=$work/wine
wineserver=/usr/lib/wine/wineserver
program=""
cleanup() {
  [ -z "$program" ] || kill -- -"$program" 2> /dev/null || true
  "$wineserver" -k 2> /dev/null || true
  [ -n "${ORMELID_KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

label="DPI Token" pin=2468
make_wine_token "$label" "$pin"

mkdir -p "$WINEPREFIX"
"$wineserver" -p
/usr/lib/wine/wine64 wineboot --init > /dev/null 2>&1
# No version query that could hold anything up.
/usr/lib/wine/wine64 reg add 'HKCU\Software\ZELKAR\ormelid' /v api_host /t REG_SZ /d 127.0.0.1:9 /f > /dev/null 2>&1

main_title="Δημιουργία πιστοποιητικού ΕΔΔΥ"
window_tool=$source/tests/fixtures/x11_window.py
window_id() { xdotool search --onlyvisible --name "^$1\$" 2> /dev/null | head -n 1 || true; }
await_window() {
  local deadline=$((SECONDS + $1)) id
  while :; do
    id=$(window_id "$2")
    [ -z "$id" ] || { echo "$id"; return; }
    kill -0 "$program" 2> /dev/null || fail "the program ended early at $dpi DPI:
$(cat "$run/output.txt")"
    [ $SECONDS -lt $deadline ] || fail "no window \"$2\" within $1 s at $dpi DPI"
    sleep 0.2
  done
}

# Notes the window's place and size ("TITLE X Y WIDTH HEIGHT" in sizes-DPI.txt) and
# takes its picture.
record() {
  local name=$1 title=$2 id geometry
  id=$(await_window 30 "$title")
  sleep 0.7 # let it paint itself
  geometry=$(xwininfo -id "$id" | awk '/Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF}
    /Width:/ {w = $NF} /Height:/ {h = $NF} END {print x, y, w, h}')
  echo "$name $geometry" >> "$work/sizes-$dpi.txt"
  import -window "$id" "$work/$name-$dpi.png"
}

run_at() {
  dpi=$1
  # Read by wine's server and desktop when they start: both are started afresh.
  "$wineserver" -k 2> /dev/null || true
  "$wineserver" -w
  for key in 'HKCU\Control Panel\Desktop' 'HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts'; do
    /usr/lib/wine/wine64 reg add "$key" /v LogPixels /t REG_DWORD /d "$dpi" /f > /dev/null 2>&1
  done
  "$wineserver" -w
  run=$work/run-$dpi
  mkdir -p "$run"
  (cd "$run" && SOFTHSM2_CONF=$(windows_path "$work/softhsm2-win.conf") \
     exec setsid "$source/scripts/wine-run" "$exe" > "$run/output.txt" 2>&1) &
  program=$!
  local main
  main=$(await_window 120 "$main_title")
  local deadline=$((SECONDS + 30))
  until grep -q "Found token $label " "$run/keygen.log" 2> /dev/null; do
    [ $SECONDS -lt $deadline ] || fail "no token listed within 30 s at $dpi DPI"
    sleep 0.2
  done
  sleep 1 # the poll tick hands the list to the window
  record main "$main_title"

  # The menu bar's entries, where they lie at 96 DPI, scaled: the click itself misses
  # unless the bar has grown with the screen's scale.
  local scale_percent=$((dpi * 100 / 96)) entry x title
  for entry in "35 Επιλογές options" "145 Προηγμένες_Επιλογές advanced" "265 Πληροφορίες about"; do
    read -r x title name <<< "$entry"
    title=${title//_/ }
    xdotool mousemove --window "$main" $((x * scale_percent / 100)) $((25 * scale_percent / 100)) click 1
    record "$name" "$title"
    "$window_tool" close-until-gone "$title" 20 || fail "\"$title\" did not close at $dpi DPI"
  done

  # From the token list, which has the focus, Tab leads to "Εκκίνηση".
  timeout 10 xdotool windowfocus --sync "$main" || fail "cannot focus the main window at $dpi DPI"
  xdotool key Tab space
  record pin PIN
  xdotool key Escape
  "$window_tool" close-until-gone "$main_title" 20 || fail "the main window did not close at $dpi DPI"
  wait "$program" || true
  program=""
}

run_at 96
run_at 144
cat "$work/sizes-96.txt" "$work/sizes-144.txt"

# Each window about 1.5 times as large, and all of it on the screen.
python3 - "$work/sizes-96.txt" "$work/sizes-144.txt" <<'PY' || fail "the windows did not scale with the screen"
import sys
read = lambda path: {l.split()[0]: list(map(int, l.split()[1:])) for l in open(path)}
at96, at144 = read(sys.argv[1]), read(sys.argv[2])
bad = []
for name, (x, y, w, h) in at144.items():
    w96, h96 = at96[name][2:]
    for what, ratio in (("width", w / w96), ("height", h / h96)):
        print("%-9s %s %.2f" % (name, what, ratio))
        if not 1.35 <= ratio <= 1.65:
            bad.append("%s: %s %.2f times that at 96 DPI" % (name, what, ratio))
    if x < 0 or y < 0 or x + w > 1920 or y + h > 1080:
        bad.append("%s: %dx%d at %d,%d leaves the 1920x1080 screen" % (name, w, h, x, y))
for problem in bad:
    print("FAIL: " + problem)
sys.exit(1 if bad else 0)
PY

# The check boxes of "Προηγμένες Επιλογές" and the label above them, in the pictures:
# each box's size and the label's ink height grow alike.
python3 "$source/tests/windows/check_box_proportion.py" "$work/advanced-96.png" "$work/advanced-144.png" \
  || fail "the check boxes did not grow with the text"

if [ -n "$screenshots" ]; then
  mkdir -p "$screenshots"
  for name in main options advanced about pin; do
    # Few colours: small files in the repository.
    convert "$work/$name-144.png" -strip +dither -colors 64 "$screenshots/windows-144dpi-$name.png"
  done
fi
echo "high DPI: every window 1.5 times as large at 144 DPI, on the screen"
