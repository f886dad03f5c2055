#!/usr/bin/env bash
# The explorer pane listing a server folder of 100,000 files beside `korvalo-cli ls` of the
# same folder, against vsftpd on 127.0.0.1; the goal is within 1.5 times the tool's time.
#
#   bench/bench_navigator.sh [BUILD_DIR] [RUNS]      (as root; defaults: build 3)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
cli=$build/cli/korvalo-cli
pane=$build/bench/bench_navigator
server=$here/tests/integration/servers/ftp-server.sh
for program in "$cli" "$pane"; do
  [ -x "$program" ] || { echo "no $program: build with KORVALO_BENCH=ON first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/korvalo-bench-nav.XXXXXX)
state=$work/state
cleanup() { "$server" stop vsftpd "$state" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/root/many"
echo "preparing 100,000 files ..."
python3 - "$work/root/many" <<'PY'
import os, sys
folder = sys.argv[1]
for i in range(100000):
    open(os.path.join(folder, "file %06d.txt" % i), "w").close()
PY
chmod -R a+rwX "$work/root"
port=$(ROOT=$work/root OWNER_PID=$$ "$server" start vsftpd "$state")
url="ftp://tester:secret@127.0.0.1:$port/many/"

times=()
for run in $(seq "$runs"); do
  rm -rf "$work/home" "$work/config"
  start=$(date +%s.%N)
  env "KORVALO_HOME=$work/home" "XDG_CONFIG_HOME=$work/config" "$cli" -q ls "$url" >/dev/null
  end=$(date +%s.%N)
  times+=("$(echo "$end - $start" | bc -l)")
done
cli_median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
printf 'korvalo-cli ls: %.3f s (median of %d)\n' "$cli_median" "$runs"

line=$(XDG_CONFIG_HOME=$work/config "$pane" "$url" "$runs")
echo "$line"
pane_median=$(echo "$line" | sed -n 's/.*shown after \([0-9.]*\) s.*/\1/p')
printf 'pane / tool: %.2f (goal: at most 1.5)\n' "$(echo "$pane_median / $cli_median" | bc -l)"
