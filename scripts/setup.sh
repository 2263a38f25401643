#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the benches' peer report need, when any is missing
# (Dask's distributed scheduler for deruzo_dask and its tests; scikit-learn, joblib and matplotlib for its bench).
set -euo pipefail
pkgs=(cmake ninja-build g++ python3 python3-dev python3-numpy python3-scipy python3-pytest python3-pytest-xdist python3-threadpoolctl libgtest-dev libopenblas0-pthread
      python3-distributed python3-sklearn python3-joblib python3-matplotlib)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
