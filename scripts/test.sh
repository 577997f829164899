#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test: unit, in-process server, end-to-end against the real
# binary, and a bounded fuzzing run. Installs what it needs on first use.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Asan -DKESTROVAN_WERROR=ON -DKESTROVAN_FUZZ=ON >/dev/null
cmake --build build-test -j"$(nproc)"
ctest --test-dir build-test --output-on-failure --timeout 600 -j"$(( ($(nproc) + 1) / 2 ))"
