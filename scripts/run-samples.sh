#!/bin/sh
# run-samples.sh BUILD - the tool's main job on the bundled samples.
set -e
build=${1:-build}
echo "Samples are probed once the qxpcx tool exists; the module is built in $build."
