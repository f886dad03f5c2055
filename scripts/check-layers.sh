#!/usr/bin/env bash
# Fails when a source file includes a header from a folder above its own layer.
# Layers, lowest first; a folder may include its own layer and every layer below it.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

declare -A level=(
  [platform]=0 [base]=1 [net]=2 [engine]=3 [ftp]=4 [http]=4 [sftp]=4 [gnutella]=4
  [transfers]=5 [app]=6 [ui]=7 [cli]=7
)
# Setup is a program of its own on the platform layer only.
declare -A only=([setup]="platform setup")

bad=0
while IFS= read -r file; do
  folder=${file%%/*}
  while IFS= read -r included; do
    target=${included%%/*}
    [ "$target" = "$included" ] && continue          # a header of the same folder
    if [ -n "${only[$folder]:-}" ]; then
      if [[ " ${only[$folder]} " != *" $target "* ]]; then
        echo "$file includes $included: $folder may include only ${only[$folder]}"; bad=1
      fi
      continue
    fi
    [ -z "${level[$target]:-}" ] && continue          # not a layer folder (a system header)
    if [ "${level[$target]}" -gt "${level[$folder]}" ] ||
       { [ "${level[$target]}" -eq "${level[$folder]}" ] && [ "$target" != "$folder" ]; }; then
      echo "$file includes $included: $target is not below $folder"; bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files -- 'platform/*' 'base/*' 'net/*' 'engine/*' 'ftp/*' 'http/*' 'sftp/*' 'gnutella/*' \
           'transfers/*' 'app/*' 'ui/*' 'cli/*' 'setup/*' | grep -E '\.(h|cpp)$')

if [ $bad -ne 0 ]; then
  echo "layer check: failed"
  exit 1
fi
echo "layer check: every include points to the same layer or below"
