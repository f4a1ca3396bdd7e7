#!/usr/bin/env bash
# Builds the library and runs the host program through an example session.
# usage: scripts/run-example.sh [examples/FILE.json]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/rel"
mkdir -p "$root/build"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF >/dev/null
# Settings of its own, so the dialog's page is the local example page (no network).
home="$root/build/example-home"
mkdir -p "$home/Tessaron/QELSDK"
printf '{"assistantURL": "file://%s/examples/web-dialog.html"}\n' "$root" >"$home/Tessaron/QELSDK/QelSDKGlobal.config"
export XDG_CONFIG_HOME="$home"
exec "$build/bin/qelhost" --ui-thread --script "${1:-$root/examples/web-dialog.json}"
