#!/usr/bin/env bash
# playwright-core for the browser tests of the pages (tests/ui), installed
# from the lock file. Nothing to do when the installed tree matches it.
set -euo pipefail
root="${QUORRIL_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
dir="$root/tests/ui"
stamp="$dir/node_modules/.quorril-lock"
if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp" \
   && [ -f "$dir/node_modules/playwright-core/package.json" ]; then
  exit 0
fi
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
cp "$dir/package-lock.json" "$stamp"
