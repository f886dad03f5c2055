#!/usr/bin/env bash
# Korvalo beside curl, lftp, wget, aria2c, cp, sftp and scp in one run, on 127.0.0.1 only (as root):
# vsftpd (plain and explicit TLS) and nginx (http and https) started for the run with
# configurations of their own, and the peer download against its scripted servent.
#
#   scripts/bench.sh [BUILD_DIR] [SIZE_MIB] [RUNS]     (defaults: build 1024 3)
#   scripts/bench.sh --micro [BUILD_DIR]                the google-benchmark programs only
#   BENCH_CASES="list folder" scripts/bench.sh ...      only the cases named (all by default;
#                                                       "sftp" names the SFTP cases)
#
# Cases: FTP download and upload, plain and TLS; HTTP and HTTPS download; the peer
# download with its SHA-1 check; a peer download of 100 MiB from four servents at 10 MB/s
# each beside the same from one of them ("one-source"); a listing of 100,000 files; a folder of 1,000 files of
# 10 KB; a 1-byte download with a new data folder and with the one of an earlier run; a
# local copy; a download of 80 MiB under a speed limit of 5 MiB/s over HTTP and FTP (the
# lowest and highest rate of any 10 s, and the CPU beside the same download unlimited,
# unlimited from a server that sends at 5 MiB/s itself (HTTP), and curl --limit-rate). In every run each case runs every tool once, one after the other (the order
# turned round every other run), each starting with the page cache written back (and,
# for the large files, its clean pages dropped). Printed: per case and tool the median rate (MB/s) or time (s), the
# median CPU seconds (user + system), the spread of the times (slowest / fastest), and
# for Korvalo the ratio to the best other tool (its rate / theirs, or their time / its
# time: above 1 Korvalo is ahead).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = --micro ]; then
  dir=${2:-build}
  for bench in "$dir"/bench/bench_*; do
    [ -x "$bench" ] || continue
    case $(basename "$bench") in bench_peer_download | bench_navigator | bench_transfers_panel) continue ;; esac
    echo "=== $(basename "$bench") ==="
    "$bench"
  done
  exit 0
fi

build=$(cd "${1:-build}" && pwd)
size_mib=${2:-1024}
runs=${3:-3}
cli=$build/cli/korvalo-cli
peer=$build/bench/bench_peer_download
server=$here/tests/integration/servers/ftp-server.sh
selected() { [ -z "${BENCH_CASES:-}" ] || [[ " $BENCH_CASES " == *" $1 "* ]]; }
programs=("$cli")
{ selected peer || selected peer-swarm; } && programs+=("$peer")
for program in "${programs[@]}"; do
  [ -x "$program" ] || { echo "no $program: build with KORVALO_BENCH=ON first" >&2; exit 1; }
done
missing=()
for tool in lftp:lftp curl:curl wget:wget aria2c:aria2 openssl:openssl; do
  command -v "${tool%%:*}" >/dev/null || [ -x "/usr/sbin/${tool%%:*}" ] || missing+=("${tool##*:}")
done
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/korvalo-bench.XXXXXX)
state=$work/state
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  "$server" stop vsftpd "$state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "preparing a $size_mib MiB file, 100,000 empty files and 1,000 files of 10 KB ..."
mkdir -p "$work/root/many" "$work/root/folder" "$work/local" "$work/out" "$work/tmp"
chmod 755 "$work" "$work/root"   # nginx workers run as another user
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/root/big.bin"
printf x >"$work/root/one.bin"
cp "$work/root/big.bin" "$work/local/up.bin"
limit_bytes=$((80 * 1024 * 1024)) limit_rate=$((5 * 1024 * 1024))
head -c "$limit_bytes" /dev/urandom >"$work/root/limited.bin"
mkdir -p "$work/root/slow" && ln "$work/root/limited.bin" "$work/root/slow/limited.bin"   # nginx sends /slow/ at 5 MiB/s
python3 - "$work/root" <<'EOF'
import os, sys
root = sys.argv[1]
for i in range(100000):
    open(os.path.join(root, "many", "file %06d.txt" % i), "w").close()
for i in range(1000):
    with open(os.path.join(root, "folder", "f%04d.bin" % i), "wb") as f:
        f.write(os.urandom(10240))
EOF
chmod -R a+rwX "$work/root"
port=$(ROOT=$work/root TLS=on OWNER_PID=$$ "$server" start vsftpd "$state")
cert=$state/cert.pem
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port) https_port=$(free_port)
bash "$here/bench/start_nginx.sh" "$work" "$http_port" "$https_port"
bytes=$((size_mib * 1024 * 1024))
user=tester pass=secret

# measure TOOL CASE COMMAND...: runs the command, appends "seconds cpu" to the case's file.
measure() {
  local tool=$1 case=$2; shift 2
  sync
  # Large files start cold; the short cases keep the programs themselves cached.
  [ "$cold" = 1 ] && [ -w /proc/sys/vm/drop_caches ] && echo 1 >/proc/sys/vm/drop_caches
  # The wall time in milliseconds from the clock (time's %e has only 10 ms steps, too
  # coarse for the 1-byte cases); CPU seconds from time.
  local start end
  start=$(date +%s%N)
  if ! /usr/bin/time -o "$work/last.time" -f "%U %S" "$@" >/dev/null 2>"$work/last.err"; then
    echo "$tool $case failed:" >&2; cat "$work/last.err" >&2; return 0
  fi
  end=$(date +%s%N)
  awk -v ns=$((end - start)) '{ printf "%.4f %s\n", ns / 1e9, $1 + $2 }' "$work/last.time" >>"$work/$case.$tool"
}
# expect FILE ORIGINAL TOOL CASE: drops the last figure of a run whose file is not whole.
expect() {
  cmp -s "$1" "$2" && return 0
  echo "$3 $4: the file differs from the original" >&2
  sed -i '$d' "$work/$4.$3" 2>/dev/null || true
}

# korvalo-cli with a data folder of its own; fresh() starts one anew (nothing resumed).
kcli=(env "KORVALO_HOME=$work/home" "XDG_CONFIG_HOME=$work/config" "$cli" -q --ca-file)
fresh() { rm -rf "$work/home" "$work/config"; }
url() { echo "$1://$user:$pass@127.0.0.1:$port/$2"; }
lftp_open() {
  local tls="set ftp:ssl-allow no;"
  [ "$1" = ftps ] && tls="set ftp:ssl-force yes; set ftp:ssl-protect-data yes; set ssl:ca-file $cert;"
  echo "$tls set net:max-retries 1; open -u $user,$pass -p $port 127.0.0.1;"
}
curl_tls() { [ "$1" = ftps ] && echo "--ssl-reqd --cacert $cert" || true; }

# One function per case and tool: its own set-up, then one measured run.
for scheme in ftp ftps; do
  eval "
  down_${scheme}_korvalo() { fresh; rm -f \$work/out/big.bin
    measure korvalo down-$scheme \"\${kcli[@]}\" \$cert get \"\$(url $scheme big.bin)\" \$work/out/
    expect \$work/out/big.bin \$work/root/big.bin korvalo down-$scheme; }
  down_${scheme}_curl() { rm -f \$work/out/big.bin
    measure curl down-$scheme curl -s \$(curl_tls $scheme) -o \$work/out/big.bin \"ftp://\$user:\$pass@127.0.0.1:\$port/big.bin\"
    expect \$work/out/big.bin \$work/root/big.bin curl down-$scheme; }
  down_${scheme}_lftp() { rm -f \$work/out/big.bin
    measure lftp down-$scheme lftp -c \"\$(lftp_open $scheme) get big.bin -o \$work/out/big.bin\"
    expect \$work/out/big.bin \$work/root/big.bin lftp down-$scheme; }
  up_${scheme}_korvalo() { fresh; rm -f \$work/root/up.bin
    measure korvalo up-$scheme \"\${kcli[@]}\" \$cert put \$work/local/up.bin \"\$(url $scheme '')\"
    expect \$work/root/up.bin \$work/local/up.bin korvalo up-$scheme; }
  up_${scheme}_curl() { rm -f \$work/root/up.bin
    measure curl up-$scheme curl -s \$(curl_tls $scheme) -T \$work/local/up.bin \"ftp://\$user:\$pass@127.0.0.1:\$port/up.bin\"
    expect \$work/root/up.bin \$work/local/up.bin curl up-$scheme; }
  up_${scheme}_lftp() { rm -f \$work/root/up.bin
    measure lftp up-$scheme lftp -c \"\$(lftp_open $scheme) put \$work/local/up.bin -o up.bin\"
    expect \$work/root/up.bin \$work/local/up.bin lftp up-$scheme; }"
done
for scheme in http https; do
  eval "
  ${scheme}_korvalo() { fresh; rm -f \$work/out/big.bin
    measure korvalo $scheme \"\${kcli[@]}\" \$work/cert.pem get \"\$(web_url $scheme)\" \$work/out/
    expect \$work/out/big.bin \$work/root/big.bin korvalo $scheme; }
  ${scheme}_curl() { rm -f \$work/out/big.bin
    measure curl $scheme curl -s --cacert \$work/cert.pem -o \$work/out/big.bin \"\$(web_url $scheme)\"
    expect \$work/out/big.bin \$work/root/big.bin curl $scheme; }
  ${scheme}_wget() { rm -f \$work/out/big.bin
    measure wget $scheme wget -q --ca-certificate=\$work/cert.pem -O \$work/out/big.bin \"\$(web_url $scheme)\"
    expect \$work/out/big.bin \$work/root/big.bin wget $scheme; }
  ${scheme}_aria2c() { rm -f \$work/out/big.bin
    measure aria2c $scheme aria2c -q -x1 -s1 --file-allocation=none --allow-overwrite=true \
      --ca-certificate=\$work/cert.pem -d \$work/out -o big.bin \"\$(web_url $scheme)\"
    expect \$work/out/big.bin \$work/root/big.bin aria2c $scheme; }"
done
web_url() { [ "$1" = https ] && echo "https://127.0.0.1:$https_port/big.bin" || echo "http://127.0.0.1:$http_port/big.bin"; }

# The peer download runs both sides itself; its figures are taken from its output.
peer_both() {
  local out
  out=$("$peer" "$size_mib" 1 2>&1) || { echo "peer download failed:" >&2; echo "$out" >&2; return 0; }
  echo "$out" | awk -v b="$bytes" -v w="$work" '
    /^korvalo \(to the verified file\)/ { printf "%.3f %s\n", b / 1e6 / $(NF - 1), $NF >> (w "/peer.korvalo") }
    /^curl \(same ranges/ { printf "%.3f %s\n", b / 1e6 / $(NF - 1), $NF >> (w "/peer.curl") }'
}

# Four servents limited to 10 MB/s each against one; 100 MiB whatever the size asked for.
peer_swarm_both() {
  local out
  out=$("$peer" swarm 100 1 2>&1) || { echo "peer download from four sources failed:" >&2; echo "$out" >&2; return 0; }
  echo "$out" | awk -v b="$bytes" -v w="$work" '
    /^korvalo, four sources  / { printf "%.3f 0\n", b / 1e6 / $NF >> (w "/peer-swarm.korvalo") }
    /^korvalo, one source/ { printf "%.3f 0\n", b / 1e6 / $NF >> (w "/peer-swarm.one-source") }'
}

list_korvalo() { fresh; measure korvalo list "${kcli[@]}" "$cert" ls "$(url ftp many/)"; }
list_curl() { measure curl list curl -s "ftp://$user:$pass@127.0.0.1:$port/many/"; }
list_lftp() { measure lftp list lftp -c "$(lftp_open ftp) cls -l many/"; }

folder_korvalo() { fresh; rm -rf "$work/out/folder"; measure korvalo folder "${kcli[@]}" "$cert" get "$(url ftp folder/)" "$work/out/"; }
folder_lftp() { rm -rf "$work/out/folder"; measure lftp folder lftp -c "$(lftp_open ftp) mirror folder $work/out/folder"; }
folder_lftpP10() { rm -rf "$work/out/folder"; measure "lftp-P10" folder lftp -c "$(lftp_open ftp) mirror -P 10 folder $work/out/folder"; }

one_first_korvalo() { fresh; rm -f "$work/out/one.bin"; measure korvalo one-first "${kcli[@]}" "$cert" get "$(url ftp one.bin)" "$work/out/"; }
one_first_curl() { rm -f "$work/out/one.bin"; measure curl one-first curl -s -o "$work/out/one.bin" "ftp://$user:$pass@127.0.0.1:$port/one.bin"; }
# Later runs: the data folder of a first run is kept; only the file goes.
one_later_korvalo() {
  [ -d "$work/home" ] || { rm -f "$work/out/one.bin"; "${kcli[@]}" "$cert" get "$(url ftp one.bin)" "$work/out/" >/dev/null 2>&1 || true; }
  rm -f "$work/out/one.bin"; measure korvalo one-later "${kcli[@]}" "$cert" get "$(url ftp one.bin)" "$work/out/"
}
one_later_curl() { rm -f "$work/out/one.bin"; measure curl one-later curl -s -o "$work/out/one.bin" "ftp://$user:$pass@127.0.0.1:$port/one.bin"; }

copy_korvalo() { fresh; rm -f "$work/out/up.bin"; measure korvalo copy "${kcli[@]}" "$cert" copy "$work/local/up.bin" "$work/out/"; }
copy_cp() { rm -f "$work/out/up.bin"; measure cp copy cp "$work/local/up.bin" "$work/out/up.bin"; }

# Under a limit of 5 MiB/s: the rate of every 10 s window is sampled beside the run.
limited_run() {   # TOOL CASE URL COMMAND...
  local tool=$1 case=$2; shift 2
  rm -f "$work/out/limited.bin"
  python3 "$here/bench/rate_windows.py" "$work/out/limited.bin" "$limit_bytes" 120 >"$work/windows.now" &
  local sampler=$!
  measure "$tool" "$case" "$@"
  wait "$sampler" || true
  cmp -s "$work/out/limited.bin" "$work/root/limited.bin" || { echo "$tool $case: the file differs" >&2; return 0; }
  echo "$(cat "$work/windows.now")" >>"$work/$case.$tool.windows"
}
limit_url() { [ "$1" = http ] && echo "http://127.0.0.1:$http_port/limited.bin" || url ftp limited.bin; }
for scheme in http ftp; do
  eval "
  limit_${scheme}_korvalo() { fresh; limited_run korvalo limit-$scheme \"\${kcli[@]}\" \$work/cert.pem --limit-rate 5M get \"\$(limit_url $scheme)\" \$work/out/; }
  limit_${scheme}_full() { fresh; limited_run full limit-$scheme \"\${kcli[@]}\" \$work/cert.pem get \"\$(limit_url $scheme)\" \$work/out/; }
  limit_${scheme}_paced() { fresh; limited_run paced limit-$scheme \"\${kcli[@]}\" \$work/cert.pem get \"\$(limit_url $scheme | sed s,/limited,/slow/limited,)\" \$work/out/; }
  limit_${scheme}_curl() { limited_run curl limit-$scheme curl -s --limit-rate 5M -o \$work/out/limited.bin \"\$(limit_url $scheme)\"; }"
done

# case:kind:tools (kind: rate, time, or limit)
cases=(
  "down-ftp:rate:korvalo curl lftp" "down-ftps:rate:korvalo curl lftp"
  "up-ftp:rate:korvalo curl lftp" "up-ftps:rate:korvalo curl lftp"
  "http:rate:korvalo curl wget aria2c" "https:rate:korvalo curl wget aria2c"
  "peer:rate:both" "peer-swarm:rate:both"
  "list:time:korvalo curl lftp" "folder:time:korvalo lftp lftpP10"
  "one-first:time:korvalo curl" "one-later:time:korvalo curl"
  "copy:rate:korvalo cp"
  "limit-http:limit:korvalo full paced curl" "limit-ftp:limit:korvalo full curl"
)
for run in $(seq "$runs"); do
  echo "run $run of $runs ($(uptime | sed 's/.*load average/load average/')) ..."
  for entry in "${cases[@]}"; do
    IFS=: read -r case kind tools <<<"$entry"
    selected "$case" || continue
    cold=0; [ "$kind" = rate ] && cold=1
    order=($tools)
    if [ $((run % 2)) -eq 0 ]; then
      for ((i = ${#order[@]} - 1; i >= 0; i--)); do reversed+=("${order[i]}"); done
      order=("${reversed[@]}"); unset reversed
    fi
    for tool in "${order[@]}"; do
      fn=${case//-/_}_$tool
      [ "$case" = peer ] && fn=peer_both
      [ "$case" = peer-swarm ] && fn=peer_swarm_both
      "$fn"
    done
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "" }'; }
spread() { sort -g | awk '{ v[NR] = $1 } END { if (NR && v[1] > 0) printf "%.2f", v[NR] / v[1]; else print "-" }'; }
printf "\n%-10s %-9s %12s %9s %7s %7s  %s\n" case tool "median" "CPU s" spread ratio "(runs)"
for entry in "${cases[@]}"; do
  IFS=: read -r case kind tools <<<"$entry"
  selected "$case" || continue
  if [ "$kind" = limit ]; then
    # The rate against 5 MiB/s: the whole run's, and the lowest and highest of any 10 s.
    for tool in $tools; do
      file=$work/$case.$tool
      [ -s "$file" ] || continue
      seconds=$(awk '{ print $1 }' "$file" | median)
      cpu=$(awk '{ print $2 }' "$file" | median)
      windows=$(awk -v r="$limit_rate" '$1 != "-" { lo = (!n || $1 < lo) ? $1 : lo; hi = (!n || $2 > hi) ? $2 : hi; n++ }
        END { if (n) printf "10 s: %+.1f%% .. %+.1f%%", (lo / r - 1) * 100, (hi / r - 1) * 100 }' "$file.windows" 2>/dev/null)
      shown=$(awk -v b="$limit_bytes" -v s="$seconds" -v r="$limit_rate" 'BEGIN { printf "%.2f MiB/s", b / s / 1048576 }')
      label=$tool; [ "$tool" = full ] && label="unlimited"; [ "$tool" = paced ] && label="by-server"
      printf "%-10s %-9s %12s %9.2f %7s %7s  (%d)  %s\n" "$case" "$label" "$shown" "$cpu" \
        "$(awk '{ print $1 }' "$file" | spread)" "" "$(wc -l <"$file")" "$windows"
    done
    continue
  fi
  best=""
  for file in "$work/$case".*; do
    [ -s "$file" ] || continue
    tool=${file##*.}
    [ "$tool" = korvalo ] && continue
    s=$(awk '{ print $1 }' "$file" | median)
    if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$s; fi
  done
  for tool in korvalo curl lftp lftp-P10 wget aria2c cp one-source; do
    file=$work/$case.$tool
    [ -s "$file" ] || continue
    seconds=$(awk '{ print $1 }' "$file" | median)
    cpu=$(awk '{ print $2 }' "$file" | median)
    range=$(awk '{ print $1 }' "$file" | spread)
    count=$(wc -l <"$file")
    if [ "$kind" = rate ]; then
      shown=$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.0f MB/s", (s > 0 ? b / s / 1e6 : 0) }')
    else
      shown=$(awk -v s="$seconds" 'BEGIN { printf "%.4f s", s }')
    fi
    ratio=""
    if [ "$tool" = korvalo ] && [ -n "$best" ]; then
      ratio=$(awk -v k="$seconds" -v o="$best" 'BEGIN { if (k > 0) printf "%.2f", o / k }')
    fi
    printf "%-10s %-9s %12s %9.2f %7s %7s  (%d)\n" "$case" "$tool" "$shown" "$cpu" "$range" "$ratio" "$count"
  done
done

# SFTP against OpenSSH's sshd, beside sftp, scp and curl.
selected sftp && bash "$here/bench/bench_sftp.sh" "$build" "$size_mib" "$runs"
