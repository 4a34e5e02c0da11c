#!/usr/bin/env bash
# The fault soak at full length: hopline's node core in process and the hopline program itself, each through
# connect/drop cycles against the test gateway on loopback, checking that descriptors, threads and memory do not
# grow between cycle 100 and the last cycle and that no command's process is left behind.
#   bench/fault-soak.sh BUILD_DIR [CYCLES] [HOPLINE_CYCLES]
# BUILD_DIR is a build configured with -DORMEL_TESTS=ON (with or without sanitizers; resident memory is checked
# only without AddressSanitizer, whose quarantine holds freed memory). CYCLES defaults to 1000 for both; the
# program's real reconnect back-off makes each of its cycles last about a second.
set -euo pipefail

build=${1:?usage: bench/fault-soak.sh BUILD_DIR [CYCLES] [HOPLINE_CYCLES]}
cycles=${2:-1000}
hopline_cycles=${3:-$cycles}
tests="$build/src/hopline/hopline_tests"
[ -x "$tests" ] || { echo "fault-soak: $tests is missing (build the hopline_tests target)" >&2; exit 1; }

# Without sanitizers the live heap is read from glibc, whose per-thread caches would count as memory in use.
export GLIBC_TUNABLES=glibc.malloc.tcache_count=0
export ORMEL_SOAK_CYCLES=$cycles
export ORMEL_SOAK_HOPLINE_CYCLES=$hopline_cycles
start=$(date +%s)
status=0
"$tests" --gtest_filter='FaultSoak.*' || status=$?
echo "[soak] wall time $(( $(date +%s) - start )) s, exit status $status"
exit "$status"
