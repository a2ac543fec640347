#!/bin/bash
# run.sh BUILD [WORK] - times qxpcx export and import against ImageMagick,
# GraphicsMagick and Pillow on the same files, one after another in one run:
# a 1000-page fax DCX file to a multi-page TIFF (Group 4) and to PNG files,
# and a folder of 200 PCX files to PNG and back. Each command runs under
# /usr/bin/time -v; the table gives its wall time and peak resident memory.
# Peers run as Debian installs them (ImageMagick under its policy limits),
# each under a 6 GB address-space limit so that none can take the machine.
set -u
build=$(cd "${1:-build}" && pwd)
work=${2:-/tmp/qxpcx-convert-bench}
here=$(cd "$(dirname "$0")" && pwd)
Q="$build/qxpcx"
JOBS=${JOBS:-4}
mkdir -p "$work"
cd "$work"

if [ ! -f in/art-199.ppm ]; then
    echo "making the inputs in $work/in (a minute)" >&2
    /usr/bin/python3 "$here/make_inputs.py" in
fi
if [ ! -f fax1000.dcx ]; then
    args=()
    for i in $(seq 0 999); do args+=("in/fax-$(printf %02d $((i % 25))).pbm"); done
    "$Q" -q add "${args[@]}" fax1000.dcx
fi
if [ ! -d pcx ]; then
    # 200 PCX files, 50 at each depth.
    for bpp in 1 4 8 24; do
        files=()
        for i in $(seq 0 199); do
            case $((i % 4)) in 0) b=24 ;; 1) b=8 ;; 2) b=4 ;; 3) b=1 ;; esac
            [ "$b" = "$bpp" ] && files+=("in/art-$(printf %03d "$i").ppm")
        done
        "$Q" -q import "${files[@]}" -d pcx --bpp "$bpp"
    done
    "$Q" -q export pcx/*.pcx -d png
fi

printf '| job | tool | wall s | peak MB | result |\n|---|---|---:|---:|---|\n'
measure() {  # measure JOB TOOL COMMAND...
    local job=$1 tool=$2
    shift 2
    rm -rf out && mkdir out
    /usr/bin/time -v -o time.txt bash -c "ulimit -v 6000000; $*" >out.log 2>&1
    local rc=$?
    local wall mem
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' time.txt |
        awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')
    mem=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt)
    local files result
    files=$(find out -type f | wc -l)
    if [ $rc = 0 ]; then
        result="$files files, $(du -sm out | cut -f1) MB"
        grep -q '^refused [1-9]' out.log && result="$result; $(grep '^refused' out.log) files"
    else
        result="failed: $(grep -v '^\s*$' out.log | head -1 | cut -c1-90)"
    fi
    printf '| %s | %s | %.2f | %d | %s |\n' "$job" "$tool" "$wall" $((mem / 1024)) "$result"
}

PY=/usr/bin/python3
job="1000-page DCX to TIFF"
measure "$job" "qxpcx -j $JOBS" "'$Q' export fax1000.dcx -o out/fax.tif -j $JOBS"
measure "$job" "qxpcx -j 1" "'$Q' export fax1000.dcx -o out/fax.tif -j 1"
measure "$job" "ImageMagick" "convert fax1000.dcx -compress Group4 out/fax.tif"
measure "$job" "GraphicsMagick" "gm convert fax1000.dcx -compress Group4 out/fax.tif"
measure "$job" "Pillow" "$PY -c \"from PIL import Image; Image.open('fax1000.dcx').save('out/fax.tif', save_all=True, compression='group4')\""

job="1000-page DCX to PNG"
measure "$job" "qxpcx -j $JOBS" "'$Q' export fax1000.dcx -d out -j $JOBS"
measure "$job" "qxpcx -j 1" "'$Q' export fax1000.dcx -d out -j 1"
measure "$job" "ImageMagick" "convert fax1000.dcx out/fax-%04d.png"
measure "$job" "GraphicsMagick" "gm convert fax1000.dcx +adjoin out/fax-%04d.png"
measure "$job" "Pillow" "$PY -c \"
from PIL import Image, ImageSequence
for i, page in enumerate(ImageSequence.Iterator(Image.open('fax1000.dcx'))):
    page.save('out/fax-%04d.png' % (i + 1))\""

job="200 PCX files to PNG (export)"
measure "$job" "qxpcx -j $JOBS" "'$Q' export pcx/*.pcx -d out -j $JOBS"
measure "$job" "qxpcx -j 1" "'$Q' export pcx/*.pcx -d out -j 1"
measure "$job" "ImageMagick" "mogrify -path out -format png pcx/*.pcx"
measure "$job" "GraphicsMagick" "cd pcx && gm mogrify -output-directory ../out -format png *.pcx"
measure "$job" "Pillow" "$PY -c \"
import glob, os
from PIL import Image
refused = 0
for f in sorted(glob.glob('pcx/*.pcx')):
    try:
        Image.open(f).save('out/' + os.path.basename(f)[:-4] + '.png')
    except OSError:
        refused += 1
print('refused', refused)\""

job="200 PNG files to PCX (import)"
measure "$job" "qxpcx -j $JOBS" "'$Q' import png/*.png -d out -j $JOBS"
measure "$job" "qxpcx -j 1" "'$Q' import png/*.png -d out -j 1"
measure "$job" "ImageMagick" "mogrify -path out -format pcx png/*.png"
measure "$job" "GraphicsMagick" "cd png && gm mogrify -output-directory ../out -format pcx *.png"
measure "$job" "Pillow" "$PY -c \"
import glob, os
from PIL import Image
for f in sorted(glob.glob('png/*.png')):
    Image.open(f).save('out/' + os.path.basename(f)[:-4] + '.pcx')\""
rm -rf out
