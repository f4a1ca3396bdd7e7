#!/usr/bin/env bash
# Builds the library and runs the host program through an example session.
# usage: scripts/run-example.sh [examples/FILE.json]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/rel"
mkdir -p "$root/build"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF >/dev/null
exec "$build/bin/qelhost" --ui-thread --script "${1:-$root/examples/web-dialog.json}"
