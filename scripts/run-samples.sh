#!/bin/sh
# run-samples.sh BUILD - the tool's main job on the bundled samples: the
# pages described, every page exported to PNG, a PNG imported at each depth,
# a DCX file assembled, a page deleted, and the result described again; the
# album as a multi-page TIFF, a PDF and a contact sheet, and the TIFF back
# into a DCX file.
set -e
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
tool="$build/qxpcx"
[ -x "$tool" ] || { echo "run-samples.sh: $tool is not built (make build)" >&2; exit 1; }
out="$(cd "$build" && pwd)/samples-out"
rm -rf "$out"
mkdir -p "$out/pages" "$out/imported" "$out/album"

say() { printf '\n== %s\n' "$*"; }

say "the samples"
"$tool" info "$here"/samples/*.pcx "$here"/samples/*.dcx

say "every page exported to PNG in $out/pages"
for f in "$here"/samples/*.pcx "$here"/samples/*.dcx; do
    name=$(basename "$f")
    "$tool" export "$f" --all -o "$out/pages/${name%.*}.png"
done
ls "$out/pages"

say "a PNG imported at 1, 4, 8 and 24 bits"
png="$out/pages/gradient-24bit-1.png"
for bpp in 1 4 8 24; do
    "$tool" import "$png" -o "$out/imported/gradient-$bpp.pcx" --bpp "$bpp"
    "$tool" export "$out/imported/gradient-$bpp.pcx" -o "$out/imported/gradient-$bpp.png"
done
"$tool" info "$out"/imported/*.pcx

say "a DCX file assembled with add, then its second page deleted"
dcx="$out/assembled.dcx"
"$tool" add "$out/imported/gradient-1.pcx" "$out/imported/gradient-4.pcx" "$dcx"
"$tool" add "$out/imported/gradient-8.pcx" "$out/imported/gradient-24.pcx" "$dcx"
"$tool" info "$dcx"
"$tool" delete "$dcx" --page 2
"$tool" info "$dcx"
"$tool" export "$dcx" --all -o "$out/pages/assembled.png"

say "the album as TIFF (Group 4 for 1-bit pages), PDF and a contact sheet in $out/album"
album="$here/samples/album.dcx"
"$tool" -v export "$album" -o "$out/album/album.tif"
"$tool" -v export "$album" -o "$out/album/album.pdf"
"$tool" -v sheet "$album" "$here"/samples/*.pcx -o "$out/album/sheet.png"
"$tool" -v import "$out/album/album.tif" -o "$out/album/from-tiff.dcx"
"$tool" info "$out/album/from-tiff.dcx"

say "the pictures are in $out/pages, $out/imported and $out/album"
