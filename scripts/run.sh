#!/usr/bin/env bash
# Builds the service (installing what it needs on first use) and starts it.
# Arguments are passed on: scripts/run.sh --model path/to/model.gguf
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKESTROVAN_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target kestrovan-backend
exec build-release/kestrovan-backend "$@"
