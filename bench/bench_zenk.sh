#!/usr/bin/env bash
# Runs zenk with default options on synthetic micrographs of two common
# detector sizes and prints zenk's own stage timers and the wall time.
set -euo pipefail
bin=$(cd "${1:?build directory}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
for size in "4096 4096" "5760 4092"; do
  set -- $size
  name=bench_${1}x${2}.mrc
  "$bin/make_sample" --out "$name" --nx "$1" --ny "$2" --apix 1.0 --defu 18000 --defv 16500 --angle 20 --seed 3 >/dev/null
  echo "== zenk --apix 1.0 $name"
  start=$(date +%s.%N)
  "$bin/zenk" --apix 1.0 "$name" > run.out
  end=$(date +%s.%N)
  grep -E '>>>>>>TIME' run.out
  # Resolution limit, B-factor and the .ctf image run between the FITTING and
  # VALIDATION marks and have no timer of their own.
  awk -F': ' '/>>>>>>TIME/ { gsub(/s$/, "", $2); name = $1; sub(/.*<<<<<< */, "", name)
              if (name == "TOTAL") total = $2; else if (name != "1D SEARCH/2D REFINE") sum += $2 }
              END { printf "%48s: %fs\n", "resolution limit, B-factor, .ctf (untimed)", total - sum }' run.out
  awk -v a="$start" -v b="$end" 'BEGIN { printf "wall time: %.3fs\n", b - a }'
done
