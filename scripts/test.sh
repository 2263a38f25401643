#!/usr/bin/env bash
# Builds and runs every test: the C++ units (GoogleTest through CTest) and the Python
# modules (pytest with Debian's interpreter). Fails on any failure, and when pytest
# collects no test at all.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
(cd build && ctest --output-on-failure -j "$(nproc)")
PYTHONPATH="$PWD/build/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
