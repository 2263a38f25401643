#!/usr/bin/env bash
# Runs the test files listed in tests/python/reference_tests.txt (those whose references call
# numpy's BLAS or LAPACK, SciPy or scikit-learn) under one OpenBLAS kernel set and thread count:
#   reference_tests.sh CORETYPE THREADS     THREADS a count, or "unset" for OpenBLAS's default
#   reference_tests.sh --sweep              Prescott, Haswell and SkylakeX at 1, 4 and unset
# The sweep skips a kernel set that this CPU cannot run. Expects the build of scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(grep -v -e '^#' -e '^$' tests/python/reference_tests.txt | sed 's|^|tests/python/|')

run() {
  local core=$1 threads=$2
  local -a set=(OPENBLAS_CORETYPE="$core")
  [[ $threads == unset ]] || set+=(OPENBLAS_NUM_THREADS="$threads")
  echo "== reference tests under OPENBLAS_CORETYPE=$core OPENBLAS_NUM_THREADS=$threads"
  env -u OPENBLAS_NUM_THREADS -u OMP_NUM_THREADS "${set[@]}" PYTHONPATH="$PWD/build/python" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider -n 8 "${files[@]}"
}

if [[ ${1:-} == --sweep ]]; then
  flags=$(grep -m1 '^flags' /proc/cpuinfo)
  status=0
  for core in Prescott Haswell SkylakeX; do
    case $core in
      Haswell) [[ $flags == *" avx2"* ]] || { echo "== $core skipped: no AVX2"; continue; } ;;
      SkylakeX) [[ $flags == *" avx512f"* ]] || { echo "== $core skipped: no AVX-512"; continue; } ;;
    esac
    for threads in 1 4 unset; do run "$core" "$threads" || status=1; done
  done
  exit $status
fi
(($# == 2)) || { echo "usage: $0 CORETYPE THREADS | --sweep" >&2; exit 2; }
run "$1" "$2"
