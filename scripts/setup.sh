#!/usr/bin/env bash
# Installs the Debian packages zenk needs, when any is missing. With the
# argument "fuzz" it also installs what the fuzz targets need (clang with its
# libFuzzer and sanitizer runtimes, and the OpenMP runtime for clang).
set -euo pipefail
need=(g++ cmake make libfftw3-dev libgtest-dev)
if [ "${1:-}" = fuzz ]; then
  need+=(clang libclang-rt-14-dev libomp-14-dev)
fi
missing=()
for p in "${need[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "zenk needs these packages: ${missing[*]} (run as root, or install them)" >&2
  exit 1
fi
echo "installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
