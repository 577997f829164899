#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test: unit, in-process server, end-to-end against the real
# binary, and a bounded fuzzing run; then the concurrency tests again under
# ThreadSanitizer. Installs what it needs on first use.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Asan -DKESTROVAN_WERROR=ON -DKESTROVAN_FUZZ=ON >/dev/null
cmake --build build-test -j"$jobs"
ctest --test-dir build-test --output-on-failure --timeout 600 -j"$(( (jobs + 1) / 2 ))"

# The tests of the parts that threads share: the token queue, the coroutine
# mutex, loading the model once for concurrent jobs, the session map, a
# reader that leaves while the generation thread pushes or decodes (the abort
# callback reads the queue's flag on llama.cpp's compute thread), and two
# overlapping jobs of one session contending for its kept context.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Tsan -DKESTROVAN_WERROR=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target kestrovan_tests make_test_model
TSAN_OPTIONS="halt_on_error=1 ignore_noninstrumented_modules=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure --timeout 600 \
  -R '^(make_test_models|TokenQueue\.|BlockingPool\.|AsyncMutex\.|ModelStoreTree\.|InferenceJob\.|GenerationLoopTest\.ReaderGone|JobStop\.|PrefixReuse\.Overlapping)'
