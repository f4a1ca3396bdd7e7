#!/usr/bin/env bash
# scripts/fuzz.sh SECONDS: builds the libFuzzer targets with clang and
# AddressSanitizer (build/fuzz) and runs each for SECONDS seconds on a copy of
# the seed corpus. Fails on any crash, leak or sanitizer report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build="$root/build/fuzz"
mkdir -p "$root/build"
CC=clang CXX=clang++ "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_SANITIZE=address \
  -DQEL_BUILD_FUZZ=ON -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF >/dev/null
status=0
for target in "$build"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work="$build/run-$name"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -r "$root/fuzz/corpus/." "$work/corpus/"
  echo "fuzzing $name for $seconds s"
  set +e
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1 \
    "$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1
  rc=$?
  set -e
  tail -n 3 "$work/log"
  if [ "$rc" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$work/log"; then
    echo "fuzzing $name failed (exit $rc); log: $work/log, inputs: $work/artifacts" >&2
    grep -m 20 -E 'ERROR|SUMMARY|runtime error' "$work/log" >&2 || true
    status=1
  fi
done
exit "$status"
