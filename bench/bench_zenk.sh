#!/usr/bin/env bash
# zenk end to end on synthetic micrographs, default options:
#   1. the stage timers and wall time of one run on two common detector sizes;
#   2. the speed figures, each a median over several repetitions, on
#      4096 x 4096 float micrographs:
#      - latency: one micrograph, one run, all cores;
#      - one core: one micrograph, one run, one thread;
#      - per-node throughput: one run over many files on all cores, and one
#        single-thread process per core over a split file list; the better
#        of the two is the node's figure;
#      - busy machine: one micrograph on all cores while another process
#        holds one core.
# Environment: REPS (repetitions, default 5), FILES (micrographs of the
# throughput runs, default 2 per core), CORES (default: all).
set -euo pipefail
bin=$(cd "${1:?build directory}" && pwd)
reps=${REPS:-5}
cores=${CORES:-$(nproc)}
files=${FILES:-$((2 * cores))}
work=$(mktemp -d)
busy_pid=
cleanup() {
  if [ -n "$busy_pid" ]; then kill "$busy_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

now() { date +%s.%N; }
# Median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for size in "4096 4096" "5760 4092"; do
  set -- $size
  name=bench_${1}x${2}.mrc
  "$bin/make_sample" --out "$name" --nx "$1" --ny "$2" --apix 1.0 --defu 18000 --defv 16500 --angle 20 --seed 3 >/dev/null
  echo "== zenk --apix 1.0 $name"
  start=$(now)
  "$bin/zenk" --apix 1.0 "$name" > run.out
  end=$(now)
  grep -E '>>>>>>TIME' run.out
  # Resolution limit, B-factor and the .ctf image run between the FITTING and
  # VALIDATION marks and have no timer of their own.
  awk -F': ' '/>>>>>>TIME/ { gsub(/s$/, "", $2); name = $1; sub(/.*<<<<<< */, "", name)
              if (name == "TOTAL") total = $2; else if (name != "1D SEARCH/2D REFINE") sum += $2 }
              END { printf "%48s: %fs\n", "resolution limit, B-factor, .ctf (untimed)", total - sum }' run.out
  awk -v a="$start" -v b="$end" 'BEGIN { printf "wall time: %.3fs\n", b - a }'
done

# ---- speed figures on 4096 x 4096 micrographs
# Four different micrographs, copied to as many files as the throughput runs
# need: zenk fits a file once however many names it has, so each name must
# be a file of its own (a link would be fitted once for all its names).
mkdir -p speed
for s in 1 2 3 4; do
  "$bin/make_sample" --out "speed/src$s.mrc" --nx 4096 --ny 4096 --apix 1.0 --defu $((14000 + 1500 * s)) \
    --defv $((13000 + 1500 * s)) --angle $((20 * s)) --seed "$s" >/dev/null
done
for k in $(seq 1 "$files"); do cp "speed/src$(( (k - 1) % 4 + 1 )).mrc" "speed/m$k.mrc"; done
rm speed/src?.mrc

# Data rows of STAR files: the micrographs a measurement fitted.
star_rows() { cat "$@" 2>/dev/null | awk 'NF && $1 !~ /^(_|#|data_|loop_)/' | wc -l; }

# Wall seconds of one command (output discarded).
wall() {
  local a b
  a=$(now)
  "$@" >/dev/null 2>&1
  b=$(now)
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f\n", b - a }'
}
one_run() { OMP_NUM_THREADS=$1 "$bin/zenk" --apix 1.0 --ctfstar "speed/one_$1.star" speed/m1.mrc; }
many_in_one_run() { OMP_NUM_THREADS=$cores "$bin/zenk" --apix 1.0 --ctfstar speed/all.star speed/m*.mrc; }
one_process_per_core() {
  local p k list pids=()
  for p in $(seq 0 $((cores - 1))); do
    list=()
    for k in $(seq $((p + 1)) "$cores" "$files"); do list+=("speed/m$k.mrc"); done
    OMP_NUM_THREADS=1 "$bin/zenk" --apix 1.0 --ctfstar "speed/part$p.star" "${list[@]}" >/dev/null 2>&1 &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
}

one_run "$cores" >/dev/null 2>&1  # warm the page cache

latency=$(for r in $(seq "$reps"); do wall one_run "$cores"; done | median)
single=$(for r in $(seq "$reps"); do wall one_run 1; done | median)
n_single=$(star_rows "speed/one_1.star")
tput_reps=$reps
run_all=$(for r in $(seq "$tput_reps"); do wall many_in_one_run; done | median)
n_all=$(star_rows speed/all.star)
procs=$(for r in $(seq "$tput_reps"); do wall one_process_per_core; done | median)
n_procs=$(star_rows speed/part*.star)

# Another process holds one core: a shell loop that never sleeps.
bash -c 'while :; do :; done' &
busy_pid=$!
busy=$(for r in $(seq "$reps"); do wall one_run "$cores"; done | median)
kill "$busy_pid"
wait "$busy_pid" 2>/dev/null || true
busy_pid=

echo
echo "== speed, 4096 x 4096 float micrographs, default options, medians of $reps runs ($tput_reps for throughput)"
echo "   (each rate counts the micrographs the measurement fitted: the rows of its STAR files)"
awk -v c="$cores" -v f="$files" -v lat="$latency" -v one="$single" -v all="$run_all" -v pr="$procs" -v busy="$busy" \
    -v n1="$n_single" -v na="$n_all" -v np="$n_procs" 'BEGIN {
  printf "  one micrograph, one run, %d threads:          %7.3f s\n", c, lat
  printf "  one micrograph, one run, 1 thread:            %7.3f s  (%d fitted; what one core does: %.2f micrographs/s)\n", one, n1, n1 / one
  printf "  %d micrographs in one run, %d threads:         %7.3f s  (%d fitted, %.2f micrographs/s)\n", f, c, all, na, na / all
  printf "  %d micrographs, %d single-thread processes:    %7.3f s  (%d fitted, %.2f micrographs/s)\n", f, c, pr, np, np / pr
  best = na / all > np / pr ? na / all : np / pr
  printf "  per-node throughput (the better of the two):  %7.2f micrographs/s\n", best
  printf "  one micrograph, %d threads, one core busy:     %7.3f s  (%.2f x the quiet latency)\n", c, busy, busy / lat
}'
