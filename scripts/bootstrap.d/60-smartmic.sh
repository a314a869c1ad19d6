#!/usr/bin/env bash
# The npm `ws` client that plays a phone in the SmartMic tests
# (tests/smartmic/client), installed from the lock file. Nothing to do when
# the installed tree matches it.
set -euo pipefail
root="${QUORRIL_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
dir="$root/tests/smartmic/client"
stamp="$dir/node_modules/.quorril-lock"
if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp" \
   && [ -f "$dir/node_modules/ws/package.json" ]; then
  exit 0
fi
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
cp "$dir/package-lock.json" "$stamp"
