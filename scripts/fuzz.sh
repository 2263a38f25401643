#!/usr/bin/env bash
# A longer run of the entry fuzzer over every table in tests/python/fuzz_tables, on the
# address and undefined-behaviour sanitizer build (built by scripts/test.sh).
#   bash scripts/fuzz.sh [cases per entry, default 2000] [more fuzzrun.py options]
#   bash scripts/fuzz.sh 500 --module deruzo_base --seed 7
# FUZZ_BUILD=build runs the release build instead.
set -euo pipefail
cd "$(dirname "$0")/.."
cases="${1:-2000}"
shift || true
build="${FUZZ_BUILD:-build-sanitize}"
if [ "$build" = "build-sanitize" ]; then
  [ -d build-sanitize/python ] || { echo "build-sanitize/ is missing: run scripts/test.sh once" >&2; exit 2; }
  export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
fi
PYTHONPATH="$PWD/$build/python" exec /usr/bin/python3 tests/python/fuzzrun.py --cases "$cases" "$@"
