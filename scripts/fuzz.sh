#!/bin/bash
# fuzz.sh BUILD SECONDS - runs every fuzz target of a QXPCX_FUZZ build for
# SECONDS each, from seed corpora made by make_seeds plus samples/, and
# prints each target's executions. Fails at the first crash; the crashing
# input is left in BUILD/fuzz/artifacts/.
set -euo pipefail
build=${1:?usage: fuzz.sh BUILD SECONDS}
seconds=${2:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$build/fuzz
mkdir -p "$dir/artifacts"
"$dir/qxpcx_fuzz_seeds" "$dir/seeds" >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for bin in "$dir"/fuzz_*; do
    [ -x "$bin" ] || continue
    name=${bin##*/fuzz_}
    corpus=$dir/corpus/$name
    mkdir -p "$corpus"
    cp -n "$dir/seeds/$name"/* "$corpus"/ 2>/dev/null || true
    for s in "$root"/samples/*.pcx "$root"/samples/*.dcx; do
        [ -f "$s" ] && cp -n "$s" "$corpus"/
    done
    log=$dir/$name.log
    # Shorter inputs for the readers, which read each one whole.
    maxlen=65536
    [ "$name" = readers ] && maxlen=8192
    if "$bin" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1536 -max_len=$maxlen \
        -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name-" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "fuzz_$name: ${runs:-?} executions in ${seconds}s, no crash"
    else
        echo "fuzz_$name: FAILED; the end of $log:"
        tail -40 "$log"
        status=1
    fi
done
exit $status
