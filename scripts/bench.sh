#!/usr/bin/env bash
# Runs every benchmark: the kernel, spectrum and fit benchmarks, then zenk
# end to end on large synthetic micrographs, ending with the speed figures
# (latency, one core, per-node throughput, busy machine; REPS=n repetitions).
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
for b in "$root/$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "==== $(basename "$b")"
  "$b"
done
bash "$root/bench/bench_zenk.sh" "$root/$build"
