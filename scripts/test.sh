#!/usr/bin/env bash
# Builds and runs the whole suite: an optimised build with debug info, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, the thread-heavy tests
# under ThreadSanitizer, a clang compile with the thread-safety analysis, and
# a short fuzz run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/npm-peers.sh"
mkdir -p "$root/build"
jobs=$(nproc)
export GTEST_COLOR=no

step() { echo; echo "==== $*"; }
passed=0
failed=0
# Runs ctest in a build folder, keeping count of what passed and failed.
run_ctest() {
  local dir=$1
  shift
  local log="$dir/ctest.log"
  set +e
  (cd "$dir" && "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local f t
    f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
    t=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
    passed=$((passed + t - f))
    failed=$((failed + f))
  fi
  return "$rc"
}

step "optimised build"
"$root/scripts/build.sh" "$root/build/rel" -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest "$root/build/rel" ctest -j "$jobs" --output-on-failure --timeout 600

step "address and undefined-behaviour sanitizers"
"$root/scripts/build.sh" "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug "-DQEL_SANITIZE=address;undefined" -DQEL_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_ctest "$root/build/asan" ctest -j "$jobs" --output-on-failure --timeout 900

step "thread sanitizer (thread-heavy tests)"
"$root/scripts/build.sh" "$root/build/tsan" -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=thread -DQEL_BUILD_BENCH=OFF
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
  run_ctest "$root/build/tsan" setarch "$(uname -m)" -R ctest -j "$jobs" -L tsan --output-on-failure --timeout 900 --no-tests=ignore

step "clang thread-safety analysis of the library (compile only)"
if cmake -S "$root" -B "$root/build/clang-ts" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
     -DCMAKE_CXX_COMPILER=clang++ "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety" -DQEL_BUILD_TESTS=OFF \
     -DQEL_BUILD_BENCH=OFF >"$root/build/clang-ts.configure.log" 2>&1 &&
   cmake --build "$root/build/clang-ts" -j "$jobs" --target QelSDKUI; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi

if [ -x "$root/scripts/fuzz.sh" ]; then
  step "fuzzing"
  "$root/scripts/fuzz.sh" 60
fi

step "fidelity: the same platform tests on Win32 (mingw-w64 build under Wine)"
set +e
"$root/scripts/fidelity.sh" 2>&1 | tee "$root/build/fidelity.log"
set -e
line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$root/build/fidelity.log" | tail -n 1 || true)
if [ -n "$line" ]; then
  passed=$((passed + $(echo "$line" | sed -E 's/^([0-9]+) passed.*/\1/')))
  failed=$((failed + $(echo "$line" | sed -E 's/.* ([0-9]+) failed$/\1/')))
else
  failed=$((failed + 1))
fi

step "summary"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
