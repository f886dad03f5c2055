#!/usr/bin/env bash
# FTP throughput and CPU of korvalo-cli beside curl and lftp, against vsftpd on 127.0.0.1.
#
#   bench/bench_ftp.sh [BUILD_DIR] [SIZE_MIB] [RUNS]      (as root; defaults: build 1024 3)
#
# Download and upload of one SIZE_MIB file, plain and over explicit TLS, a 1-byte
# download, a local copy of the file (korvalo-cli copy against cp), and a listing of a
# folder of 100,000 files (against curl's raw LIST and lftp's cls); each case RUNS times,
# the tools interleaved in every run, printed as the median of MB/s (or seconds) and CPU
# seconds (user + system), with the spread (slowest/fastest) of the timed runs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
size_mib=${2:-1024}
runs=${3:-3}
cli=$build/cli/korvalo-cli
server=$here/tests/integration/servers/ftp-server.sh
[ -x "$cli" ] || { echo "no $cli: build first" >&2; exit 1; }
missing=()
command -v lftp >/dev/null || missing+=(lftp)
[ -x /usr/bin/time ] || missing+=(time)
command -v curl >/dev/null || missing+=(curl)
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/korvalo-bench-ftp.XXXXXX)
state=$work/state
cleanup() { "$server" stop vsftpd "$state" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/root/many" "$work/local" "$work/out"
echo "preparing a $size_mib MiB file and 100,000 small files ..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/root/big.bin"
printf x >"$work/root/one.bin"
cp "$work/root/big.bin" "$work/local/up.bin"
python3 - "$work/root/many" <<'EOF'
import os, sys
folder = sys.argv[1]
for i in range(100000):
    open(os.path.join(folder, "file %06d.txt" % i), "w").close()
EOF
chmod -R a+rwX "$work/root"
port=$(ROOT=$work/root TLS=on OWNER_PID=$$ "$server" start vsftpd "$state")
cert=$state/cert.pem
user=tester pass=secret
bytes=$((size_mib * 1024 * 1024))

# measure NAME CASE COMMAND...: runs the command, appends "seconds cpu" to the case's file.
measure() {
  local name=$1 case=$2; shift 2
  # Each tool starts with the written-back page cache of the one before it cleared away.
  sync
  [ -w /proc/sys/vm/drop_caches ] && echo 1 >/proc/sys/vm/drop_caches
  if ! /usr/bin/time -o "$work/last.time" -f "%e %U %S" "$@" >/dev/null 2>"$work/last.err"; then
    echo "$name $case failed:" >&2; cat "$work/last.err" >&2; return 0
  fi
  awk '{ print $1, $2 + $3 }' "$work/last.time" >>"$work/$case.$name"
}

# korvalo-cli with a fresh data folder each run, so nothing is resumed or already complete.
kcli=(env "KORVALO_HOME=$work/home" "XDG_CONFIG_HOME=$work/config" "$cli" -q --ca-file "$cert")
fresh() { rm -rf "$work/home" "$work/config" "$@"; }
url() { echo "$1://$user:$pass@127.0.0.1:$port/$2"; }

for run in $(seq "$runs"); do
  echo "run $run of $runs ..."
  for scheme in ftp ftps; do
    tls_curl=() tls_lftp="set ftp:ssl-allow no;"
    if [ $scheme = ftps ]; then
      tls_curl=(--ssl-reqd --cacert "$cert")
      tls_lftp="set ftp:ssl-force yes; set ftp:ssl-protect-data yes; set ssl:ca-file $cert;"
    fi
    down=down-$scheme up=up-$scheme
    fresh "$work/out/big.bin"; measure korvalo "$down" "${kcli[@]}" get "$(url $scheme big.bin)" "$work/out/"
    rm -f "$work/out/big.bin"; measure curl "$down" curl -s -o "$work/out/big.bin" "${tls_curl[@]}" "ftp://$user:$pass@127.0.0.1:$port/big.bin"
    rm -f "$work/out/big.bin"; measure lftp "$down" lftp -c "$tls_lftp open -u $user,$pass -p $port 127.0.0.1; get big.bin -o $work/out/big.bin"
    fresh "$work/root/up.bin"; measure korvalo "$up" "${kcli[@]}" put "$work/local/up.bin" "$(url $scheme '')"
    rm -f "$work/root/up.bin"; measure curl "$up" curl -s -T "$work/local/up.bin" "${tls_curl[@]}" "ftp://$user:$pass@127.0.0.1:$port/up.bin"
    rm -f "$work/root/up.bin"; measure lftp "$up" lftp -c "$tls_lftp open -u $user,$pass -p $port 127.0.0.1; put $work/local/up.bin -o up.bin"
  done
  fresh "$work/out/one.bin"; measure korvalo one "${kcli[@]}" get "$(url ftp one.bin)" "$work/out/"
  rm -f "$work/out/one.bin"; measure curl one curl -s -o "$work/out/one.bin" "ftp://$user:$pass@127.0.0.1:$port/one.bin"
  fresh "$work/out/up.bin"; measure korvalo copy "${kcli[@]}" copy "$work/local/up.bin" "$work/out/"
  rm -f "$work/out/up.bin"; measure cp copy cp "$work/local/up.bin" "$work/out/up.bin"
  fresh; measure korvalo list "${kcli[@]}" ls "$(url ftp many/)"
  measure curl list curl -s "ftp://$user:$pass@127.0.0.1:$port/many/"
  measure lftp list lftp -c "set ftp:ssl-allow no; open -u $user,$pass -p $port 127.0.0.1; cls -l many/"
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }
spread() { sort -n | awk '{ v[NR] = $1 } END { if (NR && v[1] > 0) printf "%.2f", v[NR] / v[1]; else print "-" }'; }
printf "\n%-10s %-8s %12s %10s %8s\n" case tool "MB/s" "CPU s" spread
for case in down-ftp down-ftps up-ftp up-ftps copy one list; do
  for tool in korvalo curl lftp cp; do
    file=$work/$case.$tool
    [ -s "$file" ] || continue
    seconds=$(awk '{ print $1 }' "$file" | median)
    cpu=$(awk '{ print $2 }' "$file" | median)
    range=$(awk '{ print $1 }' "$file" | spread)
    if [ $case = list ] || [ $case = one ]; then
      printf "%-10s %-8s %11ss %10s %8s\n" "$case" "$tool" "$seconds" "$cpu" "$range"
    else
      rate=$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.0f", (s > 0 ? b / s / 1e6 : 0) }')
      printf "%-10s %-8s %12s %10s %8s\n" "$case" "$tool" "$rate" "$cpu" "$range"
    fi
  done
done
