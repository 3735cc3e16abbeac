#!/usr/bin/env bash
# Installs the Debian packages zenk needs, when any is missing.
set -euo pipefail
need=(g++ cmake make libfftw3-dev libgtest-dev)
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
