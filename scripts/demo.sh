#!/usr/bin/env bash
# Builds the modules and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
PYTHONPATH="$PWD/build/python" /usr/bin/python3 examples/demo.py
# The shard calls on a cluster of two worker processes, each result beside the one call.
PYTHONPATH="$PWD/build/python" /usr/bin/python3 examples/dask_demo.py
