#!/bin/sh
# readme_examples.sh TOOL SAMPLES PAGE... - runs each page's example lines
# (between <!-- examples --> and <!-- /examples -->) as they stand, each
# page's in a new folder holding copies of the samples, with the tool on the
# PATH as qxpcx; fails at the first line that fails, and on a page that
# shows none.
set -e
tool=$1 samples=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$tool" "$work/bin/qxpcx"
for page in "$@"; do
    here="$work/$(basename "$page" .md)"
    mkdir "$here"
    cp "$samples"/*.pcx "$samples"/*.dcx "$here"
    sed -n '/<!-- examples -->/,/<!-- \/examples -->/p' "$page" | sed -n 's/^    //p' >"$here/examples.sh"
    [ -s "$here/examples.sh" ] || { echo "no examples in $page" >&2; exit 1; }
    n=0
    while IFS= read -r line; do
        n=$((n + 1))
        echo "\$ $line"
        (cd "$here" && PATH="$work/bin:$PATH" sh -ec "$line") ||
            { echo "$page: example $n failed: $line" >&2; exit 1; }
    done <"$here/examples.sh"
done
