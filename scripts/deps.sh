#!/bin/sh
# deps.sh GROUP... - make sure the Debian packages of each group are there.
# As root, missing packages are installed; otherwise the apt-get line that
# would install them is printed and the script fails.
set -e

pkgs=""
need_i386=0
for group in "$@"; do
    case "$group" in
    base) pkgs="$pkgs cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libpng-dev libdeflate-dev binutils clang-format time" ;;
    m32) pkgs="$pkgs g++-multilib" ;;
    # The 32-bit tool and host conversions: their libraries for i386.
    m32host) pkgs="$pkgs libpng-dev:i386 libdeflate-dev:i386 libimagequant-dev:i386 libtiff-dev:i386 libturbojpeg0-dev:i386 libjpeg62-turbo-dev:i386 libhpdf-dev:i386"; need_i386=1 ;;
    valgrind32) pkgs="$pkgs valgrind libc6-dbg:i386"; need_i386=1 ;;
    clang) pkgs="$pkgs clang libclang-rt-14-dev llvm" ;;
    quant) pkgs="$pkgs libimagequant-dev" ;;
    # The tool's TIFF, JPEG and PDF files, and the tools its tests read them with.
    # acl and attr: the outputs tests set and read ACLs and extended attributes.
    formats) pkgs="$pkgs libtiff-dev libturbojpeg0-dev libjpeg62-turbo-dev libhpdf-dev acl attr" ;;
    # The Python package (for Debian's /usr/bin/python3): pybind11 and NumPy
    # to build it, Pillow and Dask for its plugin and batch converter, pytest.
    python) pkgs="$pkgs python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pil python3-dask python3-distributed python3-pytest python3-pip python3-venv python3-setuptools python3-wheel mypy" ;;
    formatpeers) pkgs="$pkgs imagemagick libtiff-tools poppler-utils" ;;
    bench) pkgs="$pkgs libavcodec-dev libavutil-dev libfreeimage-dev python3-pil time" ;;
    peers) pkgs="$pkgs imagemagick graphicsmagick python3-pil ffmpeg netpbm" ;;
    # The WebAssembly build and the browser it is tested in, driven from node
    # through npm's puppeteer-core: Debian's nodejs and npm where the machine
    # has no npm of its own (a node installed otherwise brings its npm);
    # python3 reads the page's ZIP files in the tests (zipfile).
    web) pkgs="$pkgs emscripten chromium python3"
        command -v npm >/dev/null 2>&1 || pkgs="$pkgs nodejs npm" ;;
    windows) pkgs="$pkgs g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386"; need_i386=1 ;;
    *) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
    esac
done

missing=""
for p in $pkgs; do
    # One line per installed architecture of a multi-arch package.
    status=$(dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | sort -u || true)
    [ "$status" = "installed" ] || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
    echo "missing packages; install them with:" >&2
    [ $need_i386 = 1 ] && echo "  sudo dpkg --add-architecture i386 && sudo apt-get update" >&2
    echo "  sudo apt-get install -y$missing" >&2
    exit 1
fi
if [ $need_i386 = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing
