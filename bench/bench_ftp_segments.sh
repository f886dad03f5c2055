#!/usr/bin/env bash
# FTP downloads over several connections: korvalo-cli with 1 and 4 connections beside
# lftp's "pget -n 4", against vsftpd on 127.0.0.1 with a rate per data connection
# (local_max_rate, like a server that shares its line per connection); plain FTP and
# FTPS (explicit TLS, data connections resuming their login's session).
#
#   bench/bench_ftp_segments.sh [BUILD_DIR] [SIZE_MIB] [RUNS] [RATE_MIB] [CASES]
#       defaults: build 512 3 20 "ftp ftps"
#
# Each case RUNS times, every tool in the same run; printed as the median MB/s with the
# lowest and highest run, and the median CPU seconds (user + system). Needs root (the
# servers' script binds its own user files); run it holding the build lock.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
size_mib=${2:-512}
runs=${3:-3}
rate_mib=${4:-20}
cases=${5:-ftp ftps}
cli=$build/cli/korvalo-cli
[ -x "$cli" ] || { echo "no $cli: build first" >&2; exit 1; }
missing=()
command -v lftp >/dev/null || missing+=(lftp)
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
server=$here/tests/integration/servers/ftp-server.sh
work=$(mktemp -d /tmp/korvalo-bench-ftpseg.XXXXXX)
cleanup() {
  bash "$server" stop vsftpd "$work/state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root" "$work/out"
echo "preparing a $size_mib MiB file ..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/root/big.bin"
bytes=$((size_mib * 1024 * 1024))
port=$(ROOT="$work/root" TLS=on MAX_RATE=$((rate_mib * 1024 * 1024)) bash "$server" start vsftpd "$work/state" | awk '{ print $1 }')
user=tester password=secret

measure() {
  local name=$1 case=$2; shift 2
  rm -rf "$work/home" "$work/config" "$work/out"
  mkdir -p "$work/out"
  sync
  if ! (cd "$work/out" && /usr/bin/time -o "$work/last.time" -f "%e %U %S" "$@" >/dev/null 2>"$work/last.err"); then
    echo "$name $case failed:" >&2; cat "$work/last.err" >&2; return 0
  fi
  if ! cmp -s "$work/root/big.bin" "$work/out/big.bin"; then
    echo "$name $case: the downloaded file differs" >&2; return 0
  fi
  awk '{ print $1, $2 + $3 }' "$work/last.time" >>"$work/$case.$name"
}

kcli=(env "KORVALO_HOME=$work/home" "XDG_CONFIG_HOME=$work/config" "$cli" -q --ca-file "$work/state/cert.pem")
for run in $(seq "$runs"); do
  echo "run $run of $runs ..."
  for case in $cases; do
    url=$case://$user:$password@127.0.0.1:$port/big.bin
    tls="set ftp:ssl-allow no;"
    [ "$case" = ftps ] && tls="set ftp:ssl-force yes; set ftp:ssl-protect-data yes; set ssl:ca-file $work/state/cert.pem;"
    measure korvalo-1 "$case" "${kcli[@]}" get --connections 1 "$url" "$work/out/"
    measure korvalo-4 "$case" "${kcli[@]}" get --connections 4 "$url" "$work/out/"
    measure lftp-pget4 "$case" lftp -u "$user,$password" -p "$port" \
      -e "$tls set net:max-retries 1; pget -n 4 big.bin -o $work/out/big.bin; quit" 127.0.0.1
  done
done

printf "\n%-6s %-11s %10s %18s %8s\n" case tool "MB/s" "(min-max)" "CPU s"
for case in $cases; do
  for tool in korvalo-1 korvalo-4 lftp-pget4; do
    file=$work/$case.$tool
    [ -s "$file" ] || continue
    cpu=$(awk '{ print $2 }' "$file" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    sort -n "$file" | awk -v b="$bytes" -v c="$case" -v t="$tool" -v cpu="$cpu" '
      { s[NR] = $1 }
      END {
        printf "%-6s %-11s %10.0f %18s %8.2f\n", c, t, b / s[int((NR + 1) / 2)] / 1e6,
               sprintf("(%.0f-%.0f)", b / s[NR] / 1e6, b / s[1] / 1e6), cpu
      }'
  done
done
