#!/usr/bin/env bash
# Runs a QtTest program under wine and prints its report. Started without a console, a
# QtTest program on Windows sends its report to the debugger's output, which nobody
# reads here: it writes it to a file instead, printed once the program has ended.
#
#   qtest.sh WINE_RUN PROGRAM [ARGS...]
set -uo pipefail
wine_run=$1 program=$2
shift 2
work=$(mktemp -d /tmp/ormelid-qtest.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$wine_run" "$program" -o "Z:${work//\//\\}\\report.txt,txt" "$@"
status=$?
cat "$work/report.txt" 2> /dev/null || echo "qtest: $(basename "$program") wrote no report (status $status)"
exit "$status"
