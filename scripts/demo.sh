#!/usr/bin/env bash
# Builds the modules and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
PYTHONPATH="$PWD/build/python" /usr/bin/python3 examples/demo.py
