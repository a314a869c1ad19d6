#!/usr/bin/env bash
# The npm packages the tests drive, each folder installed from its lock file:
#  - tests/ui: playwright-core, for the browser tests of the pages;
#  - tests/smartmic/client: the `ws` client that plays a phone in the SmartMic
#    tests.
# A folder whose installed tree matches its lock file is left as it is.
set -euo pipefail
root="${QUORRIL_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
install() {  # folder, the package whose presence shows the install is whole
  local dir="$root/$1" stamp="$root/$1/node_modules/.quorril-lock"
  if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp" \
     && [ -f "$dir/node_modules/$2/package.json" ]; then
    return 0
  fi
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$dir/package-lock.json" "$stamp"
}
install tests/ui playwright-core
install tests/smartmic/client ws
