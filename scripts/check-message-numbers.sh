#!/usr/bin/env bash
# Fails when two window or thread messages of the program share a number: every
# "WM_NAME = WM_USER + N" (or platform::WM_USER + N) defined outside the tests must have
# an N of its own.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

defined=$(git ls-files -- 'platform/*' 'base/*' 'net/*' 'engine/*' 'ftp/*' 'http/*' 'sftp/*' 'gnutella/*' 'transfers/*' \
            'app/*' 'ui/*' 'cli/*' | grep -E '\.(h|cpp)$' |
          xargs sed -n 's/.*\b\(WM_[A-Z0-9_]*\) = \(platform::\)\{0,1\}WM_USER + \([0-9][0-9]*\);.*/\3 \1/p' | sort -n)
shared=$(printf '%s\n' "$defined" | awk '{names[$1] = names[$1] " " $2; count[$1]++}
                                        END {for (n in count) if (count[n] > 1) print "WM_USER + " n ":" names[n]}')
if [ -n "$shared" ]; then
  printf '%s\n' "$shared"
  echo "message numbers: some are shared"
  exit 1
fi
echo "message numbers: $(printf '%s\n' "$defined" | grep -c .) messages, each with a number of its own"
