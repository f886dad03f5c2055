#!/usr/bin/env bash
# HTTP throughput and CPU of korvalo-cli beside curl, wget and aria2c (one connection),
# against nginx on 127.0.0.1 started with a configuration of its own.
#
#   bench/bench_http.sh [BUILD_DIR] [SIZE_MIB] [RUNS]      (defaults: build 1024 3)
#
# One SIZE_MIB file, over http:// and over https:// with a certificate the script makes;
# each case RUNS times, every tool in the same run, printed as the median of MB/s and of
# CPU seconds (user + system).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
size_mib=${2:-1024}
runs=${3:-3}
cli=$build/cli/korvalo-cli
[ -x "$cli" ] || { echo "no $cli: build first" >&2; exit 1; }
missing=()
for tool in curl:curl wget:wget aria2c:aria2 openssl:openssl; do
  command -v "${tool%%:*}" >/dev/null || [ -x "/usr/sbin/${tool%%:*}" ] || missing+=("${tool##*:}")
done
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
work=$(mktemp -d /tmp/korvalo-bench-http.XXXXXX)
cleanup() { [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/root" "$work/out"
chmod 755 "$work" "$work/root"   # nginx workers run as another user
echo "preparing a $size_mib MiB file ..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/root/big.bin"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port) tls_port=$(free_port)
bash "$here/bench/start_nginx.sh" "$work" "$port" "$tls_port"
bytes=$((size_mib * 1024 * 1024))

# measure NAME CASE COMMAND...: runs the command, appends "seconds cpu" to the case's file.
measure() {
  local name=$1 case=$2; shift 2
  sync
  [ -w /proc/sys/vm/drop_caches ] && echo 1 >/proc/sys/vm/drop_caches
  if ! /usr/bin/time -o "$work/last.time" -f "%e %U %S" "$@" >/dev/null 2>"$work/last.err"; then
    echo "$name $case failed:" >&2; cat "$work/last.err" >&2; return 0
  fi
  if ! cmp -s "$work/root/big.bin" "$work/out/big.bin"; then
    echo "$name $case: the downloaded file differs" >&2; return 0
  fi
  awk '{ print $1, $2 + $3 }' "$work/last.time" >>"$work/$case.$name"
}

kcli=(env "KORVALO_HOME=$work/home" "XDG_CONFIG_HOME=$work/config" "$cli" -q --ca-file "$work/cert.pem")
fresh() { rm -rf "$work/home" "$work/config" "$work/out/big.bin"; }

for run in $(seq "$runs"); do
  echo "run $run of $runs ..."
  for scheme in http https; do
    p=$port; [ $scheme = https ] && p=$tls_port
    url=$scheme://127.0.0.1:$p/big.bin
    fresh; measure korvalo "$scheme" "${kcli[@]}" get "$url" "$work/out/"
    fresh; measure curl "$scheme" curl -s --cacert "$work/cert.pem" -o "$work/out/big.bin" "$url"
    fresh; measure wget "$scheme" wget -q --ca-certificate="$work/cert.pem" -O "$work/out/big.bin" "$url"
    fresh; measure aria2c "$scheme" aria2c -q -x1 -s1 --file-allocation=none --allow-overwrite=true \
      --ca-certificate="$work/cert.pem" -d "$work/out" -o big.bin "$url"
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }
printf "\n%-6s %-8s %12s %10s\n" case tool "MB/s" "CPU s"
for case in http https; do
  for tool in korvalo curl wget aria2c; do
    file=$work/$case.$tool
    [ -s "$file" ] || continue
    seconds=$(awk '{ print $1 }' "$file" | median)
    cpu=$(awk '{ print $2 }' "$file" | median)
    rate=$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.0f", (s > 0 ? b / s / 1e6 : 0) }')
    printf "%-6s %-8s %12s %10s\n" "$case" "$tool" "$rate" "$cpu"
  done
done
