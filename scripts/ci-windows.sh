#!/bin/bash
# ci-windows.sh - builds QXPCX10N.dll, the stand-in QXKRN10N.dll and the test
# programs for 32-bit Windows with mingw-w64, checks the DLLs' export and
# import tables, and runs the whole suite under wine, headless, through CTest.
# BUILD names the build folder (build-win32), JOBS the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-win32}
jobs=${JOBS:-$(nproc)}

./scripts/deps.sh base windows
toolchain=-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
[ -f "$build/CMakeCache.txt" ] && toolchain=  # kept in the cache
cmake -S . -B "$build" $toolchain -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" -j "$jobs"

# wine keeps everything in the build folder, shows nothing, asks nothing.
export WINEPREFIX="$(realpath "$build")/wine" WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
export HOME="$WINEPREFIX/home"
unset DISPLAY
mkdir -p "$HOME"
# A server left running for this prefix (an earlier session) makes a new
# persistent one exit with 2: stop it first, so the run always starts afresh.
wineserver -k 2>/dev/null || true
wineserver -p
trap 'wineserver -k || true' EXIT
wine wineboot --init

ctest --test-dir "$build" -R '^pe_tables$' --verbose | sed -n 's/^[0-9]*: //p'
ctest --test-dir "$build" -E '^pe_tables$' --output-on-failure -j "$jobs"
