#!/usr/bin/env bash
# Runs a test program against a private Xvfb server: run-under-xvfb.sh <program> [args...]
set -uo pipefail

fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
xvfb=$!
read -r -t 30 display <"$fifo"
rm -f "$fifo"
if [ -z "${display:-}" ]; then
  echo "Xvfb did not start" >&2
  kill "$xvfb" 2>/dev/null
  exit 1
fi
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
"$@"
status=$?
kill "$xvfb"
wait "$xvfb" 2>/dev/null
exit $status
