#!/usr/bin/env bash
# Every window and dialog on a 1280x800 screen at twice the scale, the PIN dialog with
# its long warning and the failure box among them (accessibility.sh in "hidpi" mode).
exec bash "$(dirname "$0")/accessibility.sh" "$1" hidpi
