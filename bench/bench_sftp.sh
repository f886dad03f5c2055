#!/usr/bin/env bash
# SFTP throughput and CPU of korvalo-cli beside OpenSSH's sftp (-R 64 -B 262144), scp and
# curl sftp://, against OpenSSH's sshd on 127.0.0.1 (tests/integration/servers/sshd.sh).
#
#   bench/bench_sftp.sh [BUILD_DIR] [SIZE_MIB] [RUNS]     (defaults: build 1024 3)
#   BENCH_DIRECTIONS="down up" (default) or one of them
#   BASELINE_CLI=path  another korvalo-cli measured beside ("before", one session)
#
# Download (Korvalo over one session, "korvalo", and over four, "korvalo4") and upload of
# one SIZE_MIB file; each case RUNS times, the tools interleaved
# in every run, printed as the median MB/s and CPU seconds (user + system, the tools' ssh
# processes included), the spread (slowest/fastest), and for Korvalo the ratio to the
# best other tool (above 1 Korvalo is ahead).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
size_mib=${2:-1024}
runs=${3:-3}
directions=${BENCH_DIRECTIONS:-down up}
cli=$build/cli/korvalo-cli
server=$here/tests/integration/servers/sshd.sh
[ -x "$cli" ] || { echo "no $cli: build first" >&2; exit 1; }
for tool in sftp scp curl ssh-keygen; do
  command -v $tool >/dev/null || { echo "no $tool (Debian packages openssh-client, curl)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null

work=$(mktemp -d /tmp/korvalo-bench-sftp.XXXXXX)
state=$work/state
cleanup() { "$server" stop "$state" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/root" "$work/local" "$work/out" "$work/user/.ssh"
echo "preparing a $size_mib MiB file ..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/root/big.bin"
cp "$work/root/big.bin" "$work/local/up.bin"
key=$work/user/.ssh/id_ed25519
ssh-keygen -q -t ed25519 -N '' -f "$key"
port=$(ROOT=$work/root AUTHORIZED_KEYS=$key.pub OWNER_PID=$$ "$server" start "$state")
known=$work/user/.ssh/known_hosts
echo "[127.0.0.1]:$port $(cat "$state/host_ed25519.pub")" >"$known"
user=$( [ "$(id -u)" = 0 ] && echo tester || id -un )
remote=$work/root
bytes=$((size_mib * 1024 * 1024))
ssh_options=(-i "$key" -o "UserKnownHostsFile=$known" -o StrictHostKeyChecking=yes -o BatchMode=yes)

measure() {
  local name=$1 case=$2; shift 2
  sync
  [ -w /proc/sys/vm/drop_caches ] && echo 1 >/proc/sys/vm/drop_caches
  if ! /usr/bin/time -o "$work/last.time" -f "%e %U %S" "$@" >/dev/null 2>"$work/last.err"; then
    echo "$name $case failed:" >&2; cat "$work/last.err" >&2; return 0
  fi
  awk '{ print $1, $2 + $3 }' "$work/last.time" >>"$work/$case.$name"
}

kcli=(env -u SSH_AUTH_SOCK "HOME=$work/user" "KORVALO_HOME=$work/home" "XDG_CONFIG_HOME=$work/config" "$cli" -q)
bcli=(env -u SSH_AUTH_SOCK "HOME=$work/user" "KORVALO_HOME=$work/home" "XDG_CONFIG_HOME=$work/config" "${BASELINE_CLI:-}" -q)
fresh() { rm -rf "$work/home" "$work/config" "$@"; }
url="sftp://$user@127.0.0.1:$port"

for run in $(seq "$runs"); do
  echo "run $run of $runs ..."
  if [[ " $directions " == *" down "* ]]; then
    fresh "$work/out/big.bin"; measure korvalo down "${kcli[@]}" get --connections 1 "$url$remote/big.bin" "$work/out/"
    if [ -n "${BASELINE_CLI:-}" ]; then
      fresh "$work/out/big.bin"; measure before down "${bcli[@]}" get --connections 1 "$url$remote/big.bin" "$work/out/"
    fi
    fresh "$work/out/big.bin"; measure korvalo4 down "${kcli[@]}" get --connections 4 "$url$remote/big.bin" "$work/out/"
    cmp -s "$remote/big.bin" "$work/out/big.bin" || echo "the last download over four sessions differs from its file" >&2
    rm -f "$work/out/big.bin"
    measure sftp down sftp -q -R 64 -B 262144 "${ssh_options[@]}" -P "$port" "$user@127.0.0.1:$remote/big.bin" "$work/out/big.bin"
    rm -f "$work/out/big.bin"
    measure scp down scp -q "${ssh_options[@]}" -P "$port" "$user@127.0.0.1:$remote/big.bin" "$work/out/big.bin"
    rm -f "$work/out/big.bin"
    measure curl down env HOME="$work/user" curl -s --key "$key" --pubkey "$key.pub" -o "$work/out/big.bin" "$url$remote/big.bin"
  fi
  if [[ " $directions " == *" up "* ]]; then
    fresh "$remote/up.bin"; measure korvalo up "${kcli[@]}" put "$work/local/up.bin" "$url$remote/"
    cmp -s "$work/local/up.bin" "$remote/up.bin" || echo "korvalo's upload differs from its file" >&2
    if [ -n "${BASELINE_CLI:-}" ]; then
      fresh "$remote/up.bin"; measure before up "${bcli[@]}" put "$work/local/up.bin" "$url$remote/"
    fi
    rm -f "$remote/up.bin"
    echo "put $work/local/up.bin $remote/up.bin" >"$work/put.batch"
    # A write of 262144 bytes is more than OpenSSH's server takes in one message (256 KiB
    # with the header), so uploads ask for 255 KiB.
    measure sftp up sftp -q -R 64 -B 261120 "${ssh_options[@]}" -P "$port" -b "$work/put.batch" "$user@127.0.0.1"
    rm -f "$remote/up.bin"
    measure scp up scp -q "${ssh_options[@]}" -P "$port" "$work/local/up.bin" "$user@127.0.0.1:$remote/up.bin"
    rm -f "$remote/up.bin"
    measure curl up env HOME="$work/user" curl -s --key "$key" --pubkey "$key.pub" -T "$work/local/up.bin" "$url$remote/up.bin"
    cmp -s "$work/local/up.bin" "$remote/up.bin" || echo "the last upload differs from its file" >&2
  fi
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }
spread() { sort -n | awk '{ v[NR] = $1 } END { if (NR && v[1] > 0) printf "%.2f", v[NR] / v[1]; else print "-" }'; }
printf "\nSFTP, %d MiB over 127.0.0.1\n%-6s %-8s %10s %8s %7s %7s\n" "$size_mib" case tool "MB/s" "CPU s" spread ratio
for case in down up; do
  best=""
  for tool in sftp scp curl; do
    [ -s "$work/$case.$tool" ] || continue
    s=$(awk '{ print $1 }' "$work/$case.$tool" | median)
    if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$s; fi
  done
  for tool in korvalo korvalo4 before sftp scp curl; do
    file=$work/$case.$tool
    [ -s "$file" ] || continue
    seconds=$(awk '{ print $1 }' "$file" | median)
    cpu=$(awk '{ print $2 }' "$file" | median)
    range=$(awk '{ print $1 }' "$file" | spread)
    rate=$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.0f", (s > 0 ? b / s / 1e6 : 0) }')
    ratio=""
    [[ "$tool" == korvalo* || "$tool" == before ]] && [ -n "$best" ] && ratio=$(awk -v k="$seconds" -v o="$best" 'BEGIN { if (k > 0) printf "%.2f", o / k }')
    printf "%-6s %-8s %10s %8.2f %7s %7s\n" "$case" "$tool" "$rate" "$cpu" "$range" "$ratio"
  done
done
