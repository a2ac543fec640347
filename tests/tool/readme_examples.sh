#!/bin/sh
# readme_examples.sh README TOOL SAMPLES - runs the README's example lines
# (between <!-- examples --> and <!-- /examples -->) as they stand, in a new
# folder holding copies of the samples, with the tool on the PATH as qxpcx;
# fails at the first line that fails.
set -e
readme=$1 tool=$2 samples=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$tool" "$work/bin/qxpcx"
cp "$samples"/*.pcx "$samples"/*.dcx "$work"
sed -n '/<!-- examples -->/,/<!-- \/examples -->/p' "$readme" | sed -n 's/^    //p' >"$work/examples.sh"
[ -s "$work/examples.sh" ] || { echo "no examples in $readme" >&2; exit 1; }
cd "$work"
n=0
while IFS= read -r line; do
    n=$((n + 1))
    echo "\$ $line"
    PATH="$work/bin:$PATH" sh -ec "$line" || { echo "example $n failed: $line" >&2; exit 1; }
done <examples.sh
