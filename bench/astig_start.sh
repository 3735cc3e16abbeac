#!/usr/bin/env bash
# Whether the fit keeps the astigmatism whatever its random start angle.
#
# The 2D refinement starts from an angle drawn from the clock; on an
# astigmatic micrograph whose true angle lies about 45 degrees from that
# start the fit used to end without astigmatism. This script makes
# synthetic micrographs with a known CTF (sizes 1024 to 4096, pixel sizes
# 0.85 to 2.0 A, true angles in 60-90 and 150-180 degrees, astigmatism
# 200 to 2000 A), fits each of them at CLOCKS fixed clocks (the test clock
# library of the build's tests/ makes a run's draws repeat) and counts the
# runs more than 1 % off in defocus U or V or more than 5 degrees off in
# angle (the angle of a micrograph without astigmatism is not judged). It
# prints one line per micrograph, with the mean defocus error of its runs,
# and the total.
#
#   bash bench/astig_start.sh BUILD_DIR            # 100 clocks per micrograph
#   CLOCKS=20 JOBS=4 bash bench/astig_start.sh build
#   LIST=1 bash bench/astig_start.sh build         # also every run that is off
#
# BUILD_DIR holds zenk, make_sample and tests/libzenk_test_clock.so (a build
# with tests). Environment: CLOCKS (default 100; clocks 2000 .. 2000+CLOCKS-1),
# JOBS (parallel runs, default nproc/2), THREADS (threads per run, default 2),
# LIST (print the runs that are off). The full run takes some minutes.
set -euo pipefail
bin=$(cd "${1:?build directory}" && pwd)
clocks=${CLOCKS:-100}
jobs=${JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
threads=${THREADS:-2}
clock_lib=$bin/tests/libzenk_test_clock.so
for f in "$bin/zenk" "$bin/make_sample" "$clock_lib"; do
  [ -e "$f" ] || { echo "astig_start.sh: $f is missing (build with tests first)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name  nx ny  apix  U V angle  snr  bfac  mode
micrographs=(
  "a 1024 1024 1.35 14000 13800 75 0.3 60 2"
  "b 2048 2048 1.1 16000 15500 60 0.3 50 2"
  "c 2048 2048 1.1 19000 18500 90 0.3 50 2"
  "d 2048 1536 2.0 25000 23000 165 0.3 60 2"
  "e 3072 3072 0.9 22000 21700 170 0.1 100 2"
  "f 4096 4096 0.85 12000 11200 150 0.3 50 1"
  "g 4096 4096 0.85 15400 14600 69.1 0.05 150 2"
  "z 2048 2048 1.1 18000 18000 0 0.3 50 2"
)

for m in "${micrographs[@]}"; do
  set -- $m
  "$bin/make_sample" --out "$work/$1.mrc" --nx "$2" --ny "$3" --apix "$4" --defu "$5" --defv "$6" --angle "$7" \
    --snr "$8" --bfac "$9" --mode "${10}" --seed 7 >/dev/null
done

# One fit: micrograph line, clock -> "name clock U V A CCC" (or "failed").
fit_one() {
  local name=$1 apix=$2 clock=$3 dir
  dir=$work/$name.$clock
  mkdir -p "$dir"
  ln -s "$work/$name.mrc" "$dir/$name.mrc"
  if (cd "$dir" && OMP_NUM_THREADS=$threads ZENK_TEST_CLOCK=$clock LD_PRELOAD=$clock_lib \
        "$bin/zenk" --apix "$apix" --ctfstar fit.star "$name.mrc" >/dev/null 2>&1); then
    awk -v n="$name" -v c="$clock" '$1 == n".mrc" { print n, c, $3, $4, $5, $11; found = 1 }
      END { if (!found) print n, c, "failed" }' "$dir/fit.star"
  else
    echo "$name $clock failed"
  fi
  rm -rf "$dir"
}
export -f fit_one
export work bin threads clock_lib

for m in "${micrographs[@]}"; do
  set -- $m
  for c in $(seq 2000 $((2000 + clocks - 1))); do echo "$1 $4 $c"; done
done | xargs -P "$jobs" -n 3 bash -c 'fit_one "$@"' _ > "$work/results"

printf '%s\n' "${micrographs[@]}" > "$work/truth"
awk -v list="${LIST:-}" -v clocks="$clocks" '
  # (U, V, A) and (V, U, A + 90) are the same CTF; angles compare modulo 180.
  function adiff(a, b,   d) { d = (a - b) % 180; if (d < 0) d += 180; return d > 90 ? 180 - d : d }
  NR == FNR { tu[$1] = $5; tv[$1] = $6; ta[$1] = $7; size[$1] = $2 "x" $3; apix[$1] = $4; order[++n] = $1; next }
  {
    k = $1; runs[k]++
    if ($3 == "failed") { off[k]++; if (list) print "  off: " $0; next }
    U = $3; V = $4; A = $5
    if ((tu[k] - tv[k]) * (U - V) < 0) { t = U; U = V; V = t; A += 90 }
    du = (U - tu[k]) / tu[k]; if (du < 0) du = -du
    dv = (V - tv[k]) / tv[k]; if (dv < 0) dv = -dv
    err[k] += (du * tu[k] + dv * tv[k]) / 2; fitted[k]++
    if (du > 0.01 || dv > 0.01 || (tu[k] != tv[k] && adiff(A, ta[k]) > 5)) {
      off[k]++
      if (list) printf "  off: %s clock %s: %s %s %s CCC %s\n", k, $2, $3, $4, $5, $6
    }
  }
  END {
    printf "%-4s %-10s %5s %-19s %5s %5s %s\n", "mic", "size", "apix", "truth U/V/angle", "runs", "off",
           "mean |error| of U and V (A)"
    for (i = 1; i <= n; i++) {
      k = order[i]; total += runs[k]; bad += off[k]
      printf "%-4s %-10s %5s %-19s %5d %5d %8.1f\n", k, size[k], apix[k], tu[k] "/" tv[k] "/" ta[k], runs[k],
             off[k] + 0, fitted[k] ? err[k] / fitted[k] : 0
    }
    printf "runs more than 1 %% off in U or V or 5 degrees in angle: %d of %d (%d clocks per micrograph)\n", bad, total, clocks
  }' "$work/truth" "$work/results"
