#!/usr/bin/env bash
# Runs every benchmark: the kernel, spectrum and fit benchmarks, then zenk
# end to end on large synthetic micrographs, with the speed figures
# (latency, one core, per-node throughput, busy machine; REPS=n repetitions),
# and last the count of fits that miss a known CTF over a few fixed clocks
# (ASTIG_CLOCKS per micrograph, default 10; needs a build with tests).
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
for b in "$root/$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "==== $(basename "$b")"
  "$b"
done
bash "$root/bench/bench_zenk.sh" "$root/$build"
# The fit against its random start angle, on a few clocks per micrograph
# (ASTIG_CLOCKS; the full measurement is CLOCKS=100 bash bench/astig_start.sh).
if [ -e "$root/$build/tests/libzenk_test_clock.so" ]; then
  echo
  echo "==== astig_start.sh (${ASTIG_CLOCKS:-10} clocks per micrograph)"
  CLOCKS=${ASTIG_CLOCKS:-10} bash "$root/bench/astig_start.sh" "$root/$build"
fi
