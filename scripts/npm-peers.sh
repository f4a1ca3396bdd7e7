#!/usr/bin/env bash
# Installs the tool-server peers of the tests (pinned in tests/mcp's
# package-lock.json) into tests/mcp/node_modules. Skips the install when the
# folder already matches the lockfile.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/tests/mcp"
if ! command -v npm >/dev/null 2>&1; then
  echo "npm-peers: npm is missing (scripts/deps.sh installs nodejs and npm)" >&2
  exit 1
fi
stamp="$dir/node_modules/.qel-installed-lock.json"
if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp"; then
  exit 0
fi
cd "$dir"
npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
cp package-lock.json "$stamp"
