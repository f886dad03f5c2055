#!/usr/bin/env bash
# Downloads over several connections: korvalo-cli with 1 and 4 connections beside
# aria2c -x4 -s4 and curl (one connection), against nginx on 127.0.0.1, once with a rate
# per connection (limit_rate, like a server that shares its line per connection) and
# once without a limit.
#
#   bench/bench_segments.sh [BUILD_DIR] [SIZE_MIB] [RUNS] [RATE] [CASES]
#       defaults: build 512 3 20m "limited unlimited"
#
# Each case RUNS times, every tool in the same run; printed as the median MB/s with the
# lowest and highest run, and the median CPU seconds (user + system).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
size_mib=${2:-512}
runs=${3:-3}
rate=${4:-20m}
cases=${5:-limited unlimited}
cli=$build/cli/korvalo-cli
[ -x "$cli" ] || { echo "no $cli: build first" >&2; exit 1; }
missing=()
for tool in curl:curl aria2c:aria2 openssl:openssl; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool##*:}")
done
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
work=$(mktemp -d /tmp/korvalo-bench-seg.XXXXXX)
cleanup() { [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/root/limited" "$work/out"
chmod 755 "$work" "$work/root" "$work/root/limited"
echo "preparing a $size_mib MiB file ..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/root/big.bin"
ln "$work/root/big.bin" "$work/root/limited/big.bin"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port) tls_port=$(free_port)
bash "$here/bench/start_nginx.sh" "$work" "$port" "$tls_port"
# The same server with a rate per connection under /limited/.
sed -i "s|listen 127.0.0.1:$port; root $work/root;|& location /limited/ { limit_rate $rate; }|" "$work/nginx.conf"
grep -q "location /limited/ { limit_rate $rate; }" "$work/nginx.conf" || { echo "the rate per connection did not reach nginx.conf" >&2; exit 1; }
kill -HUP "$(cat "$work/nginx.pid")"
sleep 1
bytes=$((size_mib * 1024 * 1024))

measure() {
  local name=$1 case=$2; shift 2
  rm -rf "$work/home" "$work/config" "$work/out/big.bin"
  sync
  if ! /usr/bin/time -o "$work/last.time" -f "%e %U %S" "$@" >/dev/null 2>"$work/last.err"; then
    echo "$name $case failed:" >&2; cat "$work/last.err" >&2; return 0
  fi
  if ! cmp -s "$work/root/big.bin" "$work/out/big.bin"; then
    echo "$name $case: the downloaded file differs" >&2; return 0
  fi
  awk '{ print $1, $2 + $3 }' "$work/last.time" >>"$work/$case.$name"
}

kcli=(env "KORVALO_HOME=$work/home" "XDG_CONFIG_HOME=$work/config" "$cli" -q)
for run in $(seq "$runs"); do
  echo "run $run of $runs ..."
  for case in $cases; do
    url=http://127.0.0.1:$port/big.bin
    [ $case = limited ] && url=http://127.0.0.1:$port/limited/big.bin
    measure korvalo-1 "$case" "${kcli[@]}" --connections 1 get "$url" "$work/out/"
    measure korvalo-4 "$case" "${kcli[@]}" --connections 4 get "$url" "$work/out/"
    measure aria2c-x4 "$case" aria2c -q -x4 -s4 --file-allocation=none --allow-overwrite=true -d "$work/out" -o big.bin "$url"
    measure curl "$case" curl -s -o "$work/out/big.bin" "$url"
  done
done

printf "\n%-10s %-10s %10s %18s %8s\n" case tool "MB/s" "(min-max)" "CPU s"
for case in $cases; do
  for tool in korvalo-1 korvalo-4 aria2c-x4 curl; do
    file=$work/$case.$tool
    [ -s "$file" ] || continue
    cpu=$(awk '{ print $2 }' "$file" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    sort -n "$file" | awk -v b="$bytes" -v c="$case" -v t="$tool" -v cpu="$cpu" '
      { s[NR] = $1 }
      END {
        printf "%-10s %-10s %10.0f %18s %8.2f\n", c, t, b / s[int((NR + 1) / 2)] / 1e6,
               sprintf("(%.0f-%.0f)", b / s[NR] / 1e6, b / s[1] / 1e6), cpu
      }'
  done
done
