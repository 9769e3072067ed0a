#!/usr/bin/env bash
# Installs what is missing, builds from scratch and runs every test through ctest
# (the examples included, each run against the stand-ins with its output checked):
# first a normal build, then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the cases of a host with threads and forks
# (label "thread") under ThreadSanitizer. After each pass it lists the tests
# that pass skipped, each with its reason (docs/testing.md says what each pass
# runs).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests

jobs=${VDLSDK_JOBS:-$(nproc)}
# The results of the last ctest run in a build directory, for list_skipped.
results=ctest-results.xml

# Lists the tests that the last ctest run in build directory $1 skipped, with
# the reason each gave: ctest itself shows only "Skipped".
list_skipped() {
  python3 scripts/list-skipped.py "$1/$results" "$1"
}

run_suite() {
  local dir=$1; shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -G Ninja \
    -DVDLSDK_BUILD_TESTS=ON -DVDLSDK_BUILD_EXAMPLES=ON -DVDLSDK_BUILD_FUZZ=ON "$@"
  cmake --build "$dir" -j "$jobs"
  # The skipped tests are listed also when a test failed; the pass fails then.
  local status=0
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 \
    --output-junit "$results" --test-output-size-passed 65536 || status=$?
  list_skipped "$dir" || true # said why on standard error; the pass's result stands
  return $status
}

run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVDLSDK_BUILD_BENCH=ON
run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVDLSDK_SANITIZE=ON -DVDLSDK_BUILD_BENCH=OFF

# ThreadSanitizer: only the thread cases' executables are built.
rm -rf build/tsan
cmake -S . -B build/tsan -G Ninja -DVDLSDK_BUILD_TESTS=ON -DVDLSDK_BUILD_EXAMPLES=OFF \
  -DVDLSDK_BUILD_FUZZ=OFF -DVDLSDK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVDLSDK_SANITIZE_THREAD=ON
cmake --build build/tsan -j "$jobs" --target vdlsdk_thread_tests
status=0
ctest --test-dir build/tsan -j "$jobs" -L thread --output-on-failure --timeout 300 \
  --output-junit "$results" || status=$?
list_skipped build/tsan || true
exit $status
