#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test: unit, in-process server, end-to-end against the real
# binary, and a bounded fuzzing run; then the concurrency tests again under
# ThreadSanitizer. Installs what it needs on first use.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --tests
jobs=$(nproc)

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Asan -DKESTROVAN_WERROR=ON -DKESTROVAN_FUZZ=ON >/dev/null
cmake --build build-test -j"$jobs"
ctest --test-dir build-test --output-on-failure --timeout 600 -j"$(( (jobs + 1) / 2 ))"

# The concurrency tests again, under ThreadSanitizer: the binary of the tests
# labelled "concurrency" in tests/CMakeLists.txt (and the test models they need).
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Tsan -DKESTROVAN_WERROR=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target kestrovan_concurrency_tests make_test_model
TSAN_OPTIONS="halt_on_error=1 ignore_noninstrumented_modules=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure --timeout 600 -L concurrency
