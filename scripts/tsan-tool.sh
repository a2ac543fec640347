#!/bin/sh
# tsan-tool.sh BUILD - the tool's many-thread commands (export to single-page
# files and to TIFF, import into a folder, the contact sheet) on the samples,
# built with ThreadSanitizer: any report fails.
set -e
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$here"/samples/*.pcx "$here"/samples/*.dcx .
export TSAN_OPTIONS=halt_on_error=1
q="$build/qxpcx"
"$q" export ./*.pcx album.dcx -d pages -j 8
"$q" export album.dcx album.dcx -o album.tif -j 8
"$q" export album.dcx --all -o page.jpg -j 8
"$q" import pages/*.png -d pcx -j 8
"$q" sheet album.dcx ./*.pcx -o sheet.png -j 8
echo "tsan-tool: no reports"
