#!/usr/bin/env bash
# Configures and builds everything into build/ (modules land in build/python/). Extra
# arguments go to the configure step; the cache keeps them for later builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 "$@" >/dev/null
cmake --build build
