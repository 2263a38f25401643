#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the benches' peer report need, when any is missing
# (Dask's distributed scheduler for deruzo_dask and its tests; scikit-learn, joblib and matplotlib for its bench;
# statsmodels for the VAR bench).
set -euo pipefail
pkgs=(cmake ninja-build g++ python3 python3-dev python3-numpy python3-scipy python3-pytest python3-pytest-xdist python3-threadpoolctl libgtest-dev libopenblas0-pthread
      python3-distributed python3-sklearn python3-joblib python3-matplotlib python3-statsmodels)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The dead-code check reads the tree with Universal Ctags: Debian's package (ctags-universal),
# or one already on the path as ctags.
if ! command -v ctags-universal >/dev/null && ! { command -v ctags >/dev/null && ctags --version 2>/dev/null | grep "Universal Ctags" >/dev/null; }; then
  missing+=(universal-ctags)
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
# The commit-message shape is checked as each commit is made, where this is a git checkout
# whose hook is not taken already.
if hooks="$(git -C "$(dirname "$0")/.." rev-parse --git-path hooks 2>/dev/null)"; then
  case "$hooks" in /*) ;; *) hooks="$(dirname "$0")/../$hooks" ;; esac
  if [[ ! -e "$hooks/commit-msg" ]]; then
    mkdir -p "$hooks"
    # A branch cut before the check has no script to run: it passes.
    printf '#!/bin/sh\ncheck="$(git rev-parse --show-toplevel)/scripts/check_commits.py"\n[ -f "$check" ] || exit 0\nexec /usr/bin/python3 "$check" --message "$1"\n' >"$hooks/commit-msg"
    chmod +x "$hooks/commit-msg"
  fi
fi
