#!/usr/bin/env bash
# Builds and runs every test: the C++ units (GoogleTest through CTest) and the Python
# modules (pytest with Debian's interpreter), the tests with numpy, SciPy or scikit-learn
# references once more under OpenBLAS's fallback kernels, then both suites again on a build
# with AddressSanitizer and UndefinedBehaviorSanitizer. Fails on any failure, and when pytest
# collects no test at all.
set -euo pipefail
cd "$(dirname "$0")/.."
# The house's layout rules first: they need no build, only the packages, and take a few
# seconds (each binding header is compiled alone once; later runs reuse the results).
bash scripts/setup.sh
/usr/bin/python3 scripts/house_check.py
# No function under src/ that nothing under src/ calls (test hooks have their table there).
/usr/bin/python3 scripts/dead_code.py
# Every commit since the rule began has a subject of at most 75 characters and a body.
/usr/bin/python3 scripts/check_commits.py
# The worker pool alone under ThreadSanitizer: its records are recycled while other workers
# still look at them, which only the sanitizer shows (a few seconds; the rest of the suite
# would take far longer under it).
mkdir -p build/tsan
g++ -std=c++20 -O1 -g -fsanitize=thread -Wno-tsan -march=x86-64-v3 -Isrc tests/cpp/tsan/test_pool_races.cpp \
  src/runtime/runtime.cpp src/runtime/blocks.cpp -lgtest -lgtest_main -lpthread -o build/tsan/pool_races
TSAN_OPTIONS=halt_on_error=1 DERUZO_CPU_THREADS=8 build/tsan/pool_races
# The Dask cluster tests: each file starts a cluster of three worker processes and shares it
# among its tests (one xdist group a file), so they run on their own, four files at a time,
# after the rest of the suite: the workers' memory then adds to no other test process's.
dask_tests() {
  PYTHONPATH="$PWD/${1:-build}/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider -n 4 --dist loadgroup \
    tests/python/test_dask_*.py
}
# Warnings are errors in both configurations.
bash scripts/build.sh -DDERUZO_WERROR=ON
(cd build && ctest --output-on-failure -j "$(nproc)")
# Eight test processes: the suite has outgrown one interpreter within the CI budget. The tests
# of a Dask cluster run apart, after it (dask_tests below).
PYTHONPATH="$PWD/build/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider -n 8 --ignore-glob='*/test_dask_*' tests/python
dask_tests
# The reference tests once more under the SSE3 kernels and four BLAS threads, which OpenBLAS
# takes on a CPU it does not know: every host checks that no reference decision rides on them.
bash scripts/reference_tests.sh Prescott 4

echo "== sanitizer build"
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 -DDERUZO_WERROR=ON \
  -DCMAKE_CXX_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san" \
  -DCMAKE_MODULE_LINKER_FLAGS="$san" >/dev/null
cmake --build build-sanitize
export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-sanitize && ctest --output-on-failure -j "$(nproc)")
# Eight test processes, as above: the sanitizer slows the interpreter side most, and the
# instrumented children fit in memory eight at a time with room to spare.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
  PYTHONPATH="$PWD/build-sanitize/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider -n 8 --ignore-glob='*/test_dask_*' tests/python
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" dask_tests build-sanitize
