#!/bin/sh
# check.sh BUILD SOURCE CC CFLAGS SAMPLE EXPECTED [TOOLCHAIN RUNNER] - installs
# the build into a fresh prefix, builds the consumer against it through
# find_package and through pkg-config, and runs both (and the installed tool,
# where built) on the sample; each must print EXPECTED. A cross build gives
# its CMake toolchain file and the program that runs its programs (wine); the
# consumers then run beside copies of the installed DLLs.
set -e
build=$1 src=$2 cc=$3 cflags=$4 sample=$5 expected=$6 toolchain=${7:-} runner=${8:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
check() {
    if [ -n "$runner" ]; then
        program=$1
        shift
        [ -f "$program.exe" ] && program="$program.exe"
        cp "$prefix"/bin/*.dll "$(dirname "$program")/"
        set -- "$runner" "$program" "$@"
    fi
    got=$("$@")
    got=$(printf '%s' "$got" | tr -d '\r')  # Windows programs end lines with CR LF
    [ "$got" = "$expected" ] || { echo "check.sh: $* printed '$got', not '$expected'" >&2; exit 1; }
}

cmake -S "$src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="$cflags" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
    ${toolchain:+-Dqxpcx_DIR="$(dirname "$(find "$prefix" -name qxpcxConfig.cmake)")"} >/dev/null
cmake --build "$work/cmake" >/dev/null
check "$work/cmake/consumer" "$sample"

pcdir=$(dirname "$(find "$prefix" -name qxpcx.pc)")
mkdir "$work/pc"
flags=$(PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_LIBDIR="$pcdir" pkg-config --cflags --libs qxpcx)
# shellcheck disable=SC2086
"$cc" $cflags "$src/consumer.c" $flags -o "$work/pc/consumer"
check "$work/pc/consumer" "$sample"

# The embedding library, where built: its consumer, both ways, on its own
# temporary folder.
if [ -n "$(find "$prefix" -name 'libqxpcx_embed.so*' | head -n 1)" ]; then
    cmake -S "$src/embed" -B "$work/embed-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" >/dev/null
    cmake --build "$work/embed-cmake" >/dev/null
    mkdir "$work/embed-out" "$work/embed-pc"
    "$work/embed-cmake/consumer_embed" "$sample" "$work/embed-out" >/dev/null
    flags=$(PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_LIBDIR="$pcdir" pkg-config --cflags --libs qxpcx-embed)
    # shellcheck disable=SC2086
    "$cc" $cflags "$src/embed/consumer_embed.c" $flags -o "$work/embed-pc/consumer_embed"
    "$work/embed-pc/consumer_embed" "$sample" "$work/embed-out" >/dev/null
fi

if [ -x "$prefix/bin/qxpcx" ]; then
    "$prefix/bin/qxpcx" info "$sample" >/dev/null
fi
echo "installed package: find_package and pkg-config consumers work"
