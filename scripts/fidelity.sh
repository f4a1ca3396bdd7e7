#!/usr/bin/env bash
# Builds the fidelity suite with mingw-w64 against the Windows headers and
# runs it under Wine: the stand-in's own expectations checked against a real
# implementation of Win32. Prints "N passed, N failed" at the end.
#   scripts/fidelity.sh [group ...]   (all groups by default; the build
#   folder is $QEL_FIDELITY_BUILD, else build/fidelity-win)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QEL_FIDELITY_BUILD:-$root/build/fidelity-win}

packages=(mingw-w64 g++-mingw-w64-x86-64-posix wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages; install them as root with:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    echo "0 passed, 1 failed"
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Debian's wine64 package puts the loader here; the "wine" package would add
# a launcher on PATH.
export PATH="/usr/lib/wine:$PATH"
export WINEDEBUG=-all
export WINEPREFIX="$build/wineprefix"
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts

cmake -S "$root/platform/fidelity" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
ninja -C "$build" -j "$(nproc)"

# A fresh prefix every run, with the null graphics driver (no display).
rm -rf "$WINEPREFIX"
wine64 wineboot --init >/dev/null 2>&1
wine64 reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver -k >/dev/null 2>&1 || true  # the next start reads the driver setting

# Into a file, not a pipe: Wine's background processes would hold a pipe open.
set +e
(cd "$build" && wine64 ./fidelity_tests.exe "$@") >"$build/fidelity.log" 2>&1
rc=$?
set -e
cat "$build/fidelity.log"
wineserver -k >/dev/null 2>&1 || true
# The program prints the counts itself; a crash before that counts as a failure.
grep -qE '^[0-9]+ passed, [0-9]+ failed$' "$build/fidelity.log" || { echo "0 passed, 1 failed"; rc=1; }
exit "$rc"
