#!/usr/bin/env bash
# Makes a synthetic micrograph with a known CTF, fits it with zenk, and prints
# the fit next to the truth.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/$build
out=$root/demo-out
rm -rf "$out" && mkdir -p "$out" && cd "$out"

"$bin/make_sample" --out sample.mrc --nx 4096 --ny 4096 --apix 1.0 --kv 300 --cs 2.7 --ac 0.1 \
  --defu 21500 --defv 19200 --angle 37 --bfac 80 --snr 0.2 --seed 7 | tee truth.txt
echo "running: zenk --apix 1.0 sample.mrc"
"$bin/zenk" --apix 1.0 sample.mrc > zenk.out || { tail -20 zenk.out; exit 1; }
grep -E '>>>>>>TIME' zenk.out || true

row=$(grep -E '^sample\.mrc ' micrographs_all_zenk.star | tail -1)
read -r _ _ fu fv fa _ _ _ _ _ fom res <<<"$row"
tu=$(sed -n 's/.*defU=\([^ ]*\).*/\1/p' truth.txt)
tv=$(sed -n 's/.*defV=\([^ ]*\).*/\1/p' truth.txt)
ta=$(sed -n 's/.*angle=\([^ ]*\).*/\1/p' truth.txt)
echo
printf '%-12s %12s %12s\n' "" truth zenk
printf '%-12s %12.1f %12.1f\n' "defocus U" "$tu" "$fu"
printf '%-12s %12.1f %12.1f\n' "defocus V" "$tv" "$fv"
printf '%-12s %12.1f %12.1f\n' "angle" "$ta" "$fa"
printf '%-12s %12s %12.4f\n' "CCC" "" "$fom"
printf '%-12s %12s %12.2f\n' "resolution" "" "$res"
echo "outputs in $out: sample_zenk.log, sample.ctf, sample_EPA.log, micrographs_all_zenk.star"
