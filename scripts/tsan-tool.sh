#!/bin/sh
# tsan-tool.sh BUILD - the tool's many-thread commands (export to single-page
# files and to TIFF, import into a folder, the contact sheet, an export with
# failing pages under a progress line) on the samples,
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
# Workers' failures beside the progress line, on a terminal (script's): page
# 2's offset past the end; the status is 1 for that page, and only that.
cp album.dcx bad.dcx
printf '\377\377\377\017' | dd of=bad.dcx bs=1 seek=8 conv=notrunc 2>/dev/null
status=0
script -qec "'$q' export bad.dcx album.dcx -d bad -j 8" /dev/null >transcript || status=$?
if [ "$status" != 1 ]; then cat transcript; echo "tsan-tool: status $status"; exit 1; fi
echo "tsan-tool: no reports"
