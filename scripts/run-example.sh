#!/usr/bin/env bash
# Builds the library, qelhost and the core library double, and runs qelhost
# through an example session on its product UI thread.
# usage: scripts/run-example.sh [examples/FILE.json]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/rel"
mkdir -p "$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j 6 --target QelSDKUI qelhost qelsdkcore_double_v2 >"$build.example-build.log" 2>&1 ||
  { tail -30 "$build.example-build.log"; exit 1; }
# Settings of its own: the dialog's page is the local example page (no
# network), and the kit's core library is the double, which logs what it gets.
home="$root/build/example-home"
mkdir -p "$home/Tessaron/QELSDK"
printf '{"assistantURL": "file://%s/examples/web-dialog.html"}\n' "$root" >"$home/Tessaron/QELSDK/QelSDKGlobal.config"
printf '{"ProductLibraryPath": {"%s/bin": {"QEL": "%s/tests/doubles/QelSDKCore/v2"}}}\n' "$build" "$build" \
  >"$home/Tessaron/QELSDK/slp.json"
printf '{"log": "%s/core-double.log"}\n' "$home" >"$home/core-double.json"
rm -f "$home/core-double.log"
export XDG_CONFIG_HOME="$home" QEL_DOUBLE_SCRIPT_QelSDKCore="$home/core-double.json"
script=$(realpath "${1:-$root/examples/web-dialog.json}")
rc=0
cd "$build"  # the example's screenshot goes to $build/screens
"$build/bin/qelhost" --ui-thread --script "$script" || rc=$?
echo "Analytics events the core library double received ($home/core-double.log):"
grep '"message":"SendSDKAnalytics"' "$home/core-double.log" 2>/dev/null | sed 's/^/  /' || echo "  (none)"
exit "$rc"
