#!/usr/bin/env bash
# Builds the fuzz targets (one per reader, and one for the particle file tools)
# with clang's libFuzzer and the address and undefined-behaviour sanitizers in
# their own build directory, and runs each for a bounded time (FUZZ_SECONDS
# each, a minute and a quarter in all).
# Seeds: files of ../shared/testdata when present (MRC files cut to their
# first 4 KiB) and small files made here. A crash stops the script with the
# failing input saved under <build>/crashes/<target>/; turn it into a regular
# test before fixing it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${FUZZ_BUILD:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-15}
CXX=${FUZZ_CXX:-clang++}
TESTDATA=${ZENK_TESTDATA_DIR:-$ROOT/../shared/testdata}

bash scripts/setup.sh fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1 -Wno-pass-failed"
cmake -S . -B "$BUILD" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=Debug -DZENK_FUZZ=ON -DZENK_TESTS=OFF \
  -DZENK_BENCH=OFF -DCMAKE_CXX_FLAGS="$flags" >/dev/null
targets=(fuzz_mrc fuzz_star fuzz_coordinates fuzz_options fuzz_particles)
cmake --build "$BUILD" -j4 --target "${targets[@]}"

# ---- seed corpora (remade on every run; nothing is committed)
SEEDS=$BUILD/seeds
rm -rf "$SEEDS"
mkdir -p "$SEEDS"/{fuzz_mrc,fuzz_star,fuzz_coordinates,fuzz_options,fuzz_particles}
if [ -d "$TESTDATA" ]; then
  for f in "$TESTDATA"/micrographs/*.mrc "$TESTDATA"/stacks/*.mrc*; do
    [ -f "$f" ] && head -c 4096 "$f" >"$SEEDS/fuzz_mrc/$(basename "$f")"
  done
  for f in "$TESTDATA"/star/*/*.star "$TESTDATA"/stacks/*.star "$TESTDATA"/micrographs/*.star; do
    [ -f "$f" ] && cp "$f" "$SEEDS/fuzz_star/"
  done
  # Coordinate seeds: a leading byte 0 reads the rest as ".box", 1 as ".star".
  for f in "$TESTDATA"/box/*/*.box; do
    [ -f "$f" ] && { printf '\000\040\010\003'; cat "$f"; } >"$SEEDS/fuzz_coordinates/$(basename "$f")"
  done
  for f in "$TESTDATA"/micrographs/*.star; do
    [ -f "$f" ] && { printf '\001\040\010\003'; cat "$f"; } >"$SEEDS/fuzz_coordinates/$(basename "$f")"
  done
fi
python3 - "$SEEDS" <<'PY'
import os, struct, sys
seeds = sys.argv[1]
def mrc(nx, ny, nz, mode, ext=0, extra=b""):
    h = bytearray(1024)
    struct.pack_into("<4i", h, 0, nx, ny, nz, mode)
    struct.pack_into("<i", h, 92, ext)
    h[208:212] = b"MAP "
    width = {0: 1, 1: 2, 2: 4, 6: 2}[mode]
    n = nx * ny * nz * width
    return bytes(h) + b"\xab" * ext + (bytes(range(256)) * (n // 256 + 1))[:n] + extra
def put(target, name, data):
    with open(os.path.join(seeds, target, name), "wb") as f:
        f.write(data)
for mode in (0, 1, 2, 6):
    put("fuzz_mrc", "m%d.mrc" % mode, mrc(8, 6, 2, mode))
put("fuzz_mrc", "ext.mrc", mrc(4, 4, 3, 2, ext=96))
put("fuzz_mrc", "long.mrc", mrc(4, 4, 1, 2, extra=b"tail"))
star = ("data_optics\nloop_\n_rlnOpticsGroup #1\n_rlnVoltage #2\n1 300\n\n"
        "data_micrographs\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\n_rlnDefocusV #3\n_rlnDefocusAngle #4\n"
        "a.mrc 10000 9000 12\nb.mrc 0 1 2\nshort.mrc 1\n# comment\nc.mrc 1.5e4 1.4e4 -3 extra\n")
put("fuzz_star", "relion31.star", star.encode())
put("fuzz_star", "plain.star", b"data_\nloop_\n_rlnMicrographName #1\n_rlnPhaseShift #2\nx.mrc 90\nNULL 3\n")
put("fuzz_coordinates", "b.box", b"\x00\x40\x08\x03" + b"10 20 64 64 0.5 1 30\n12 34\n2147483647 5 64 64\n-3 -4 8 8\n")
put("fuzz_coordinates", "c.star", b"\x01\x40\x08\x03" + b"data_\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n"
    b"_rlnAnglePsi #3\n100.5 200.2 -45.7\n2147483647 -2147483648 0\n7\n")
# Particle seeds: byte 0 bit 0 ".box"/".star" and the frame count, bytes 1-2
# the micrograph size, byte 3 the kind of size argument, bytes 4-7 its value.
def ptcl(kind, frames, nx, ny, size_kind, value, text):
    return bytes([kind | (frames - 1) << 1, nx - 4, ny - 4, size_kind]) + struct.pack("<i", value) + text
put("fuzz_particles", "ordinary.box", ptcl(0, 1, 40, 30, 0, 0, b"2 3 8 6\n20 20 8 6\n32 3 8 6 0.5 1 30\n-4 -4 8 6\n"))
put("fuzz_particles", "wrap.box", ptcl(0, 1, 44, 44, 0, 0, b"4 4 1073741824 1073741824 0.5 1 0\n" * 16))
put("fuzz_particles", "huge.box", ptcl(0, 2, 44, 44, 1, 16, b"4 4 2147483647 2147483647 0.5 1 0\n"))
put("fuzz_particles", "wide.box", ptcl(0, 1, 44, 44, 0, 0, b"4 4 20000 20000 0.5 1 0\n0 0 44 44\n"))
put("fuzz_particles", "size.box", ptcl(0, 3, 24, 20, 2, 1 << 30, b"4 4 16 16\n" * 16))
put("fuzz_particles", "centres.star", ptcl(1, 2, 32, 32, 1, 12, b"data_\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n"
    b"10 10\n31 0\n-5 40\n2147483647 -2147483648\n"))
put("fuzz_particles", "negative.star", ptcl(1, 1, 32, 32, 3, 5, b"data_\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n7 7\n"))
put("fuzz_options", "a", b"--apix\n1e999\n--defS\n0.001\n--phase_shift_S\n0.0001\n--EPA_oversmp\n-2147483649")
put("fuzz_options", "b", b"--local_radius\n0\n--local_boxsize\n2\n--local_resL\n3\n--local_resH\n9\n--do_local_refine")
put("fuzz_options", "c", b"--boxsize\n99999999999\n--convsize\n-5\n--ctfstar\nNONE\n--defH\n1e30\n--phase_shift_L\n-1e99999")
put("fuzz_options", "d", b"-boxsuffix\n--defS\n-9\n/\n")
PY

# ---- run each target for a bounded time
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/tests/lsan.supp}
export OMP_NUM_THREADS=1
declare -A max_len=([fuzz_mrc]=8192 [fuzz_star]=16384 [fuzz_coordinates]=16384 [fuzz_options]=1024
                  [fuzz_particles]=4096)
for t in "${targets[@]}"; do
  corpus=$BUILD/corpus/$t
  crashes=$BUILD/crashes/$t
  mkdir -p "$corpus" "$crashes"
  echo "== $t for ${SECONDS_EACH}s"
  (cd "$BUILD" && "./fuzz/$t" -max_total_time="$SECONDS_EACH" -max_len="${max_len[$t]}" -rss_limit_mb=2048 \
     -timeout=10 -artifact_prefix="$ROOT/$crashes/" -print_final_stats=0 "$ROOT/$corpus" "$ROOT/$SEEDS/$t" \
     2>"$ROOT/$BUILD/$t.log") || { tail -n 60 "$BUILD/$t.log"; echo "fuzz target $t failed; input in $crashes"; exit 1; }
  grep -E "^#[0-9]+.*DONE|Done [0-9]+ runs" "$BUILD/$t.log" | tail -n 1 || true
done
echo "== fuzzing passed"
