#!/usr/bin/env bash
# Runs every test stage of `make test` once the module is installed.
#
# The C++ tests keep the cores busy, but the Python tests run one at a time:
# on a two-core machine one core idles for their four minutes or so, and the
# C++ suites' last minutes leave cores idle too. The sanitizer and fuzz
# builds need nothing those two stages make, so they compile beside them at
# the lowest priority: they take what the tests leave and give way when a
# test wants a core. Only compilers run there. The sanitizer's tests and the
# fuzz targets run afterwards in the foreground: a test starved of the cores
# could run past the per-test time limit, and the fuzz budget is wall-clock
# time.
set -euo pipefail
cd "$(dirname "$0")/.."
MAKE="${MAKE:-make}"
mkdir -p build
side_log=build/side-builds.log

# In a session of its own, so that a failing test stage stops all of it.
# Where the kernel groups each session's processes and shares the cores
# between the groups, a new session would get as much as the tests; its
# group takes the lowest priority too.
setsid -w bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null; exec nice -n 19 "$@"' side-builds \
  $MAKE --no-print-directory sanitize-build fuzz-build >"$side_log" 2>&1 &
side=$!
stop_side() { kill -- -"$side" 2>/dev/null || true; }
trap stop_side EXIT

$MAKE --no-print-directory run-cpp-tests
$MAKE --no-print-directory run-python-tests

side_ok=1
wait "$side" || side_ok=0
trap - EXIT
cat "$side_log"
((side_ok)) || { echo "test: the sanitizer or the fuzz build failed (above)"; exit 1; }
$MAKE --no-print-directory sanitize-run
$MAKE --no-print-directory fuzz-run
