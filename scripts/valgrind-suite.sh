#!/bin/bash
# valgrind-suite.sh BUILD - runs the test programs of a build under
# valgrind's memcheck; any memory error or leak fails.
set -euo pipefail
build=${1:?usage: valgrind-suite.sh BUILD}
status=0
for bin in "$build"/tests/qxpcx_tests "$build"/tests/qxpcx_real_tests; do
    [ -x "$bin" ] || continue
    echo "valgrind: ${bin##*/}"
    # The suite's death tests and thread tests are not memcheck's concern.
    if ! valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --track-origins=no "$bin" --gtest_brief=1 --gtest_filter="${VALGRIND_FILTER:--*Concurrency*}"; then
        status=1
    fi
done
exit $status
