#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 60), starting from its
# seeds in tests/fuzz/seeds/<target>/. A crash stops the run and leaves its input in
# build-fuzz/crashes/: turn it into a case of the matching table test.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build="$top/build-fuzz"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_list_lines fuzz_passive_reply fuzz_reply_lines fuzz_trust_store fuzz_registry_file fuzz_cli_url
    fuzz_http_header fuzz_chunked_body fuzz_site_archive fuzz_setup_script fuzz_setup_log
    fuzz_query_hits fuzz_handshake_reply fuzz_peer_stream)
fi

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing (scripts/setup.sh installs it)"
  exit 1
fi
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALO_UI=OFF \
  -DKORVALO_BENCH=OFF -DKORVALO_FUZZ=ON -DKORVALO_SANITIZE=address,undefined >/dev/null || exit 1
ninja -C "$build" -j "$(nproc)" "${targets[@]}" || exit 1

mkdir -p "$build/crashes"
status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  seeds="$top/tests/fuzz/seeds/${target#fuzz_}"
  inputs=("$corpus")
  [ -d "$seeds" ] && inputs+=("$seeds")
  echo "=== $target: $seconds s ==="
  if ! "$build/tests/fuzz/$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$build/crashes/$target-" "${inputs[@]}" >"$build/$target.log" 2>&1; then
    tail -n 40 "$build/$target.log"
    echo "$target: FAILED (input in $build/crashes/)"
    status=1
  else
    grep -E "^#[0-9]+.*(DONE|pulse)" "$build/$target.log" | tail -n 1
    echo "$target: ok"
  fi
done
exit $status
