#!/usr/bin/env bash
# Builds the service in the repository (installing what it needs on first use)
# and starts it in the caller's directory.
# Arguments are passed on: scripts/run.sh --model path/to/model.gguf
set -euo pipefail
repository="$(cd "$(dirname "$0")/.." && pwd)"

# The build happens in the repository, whatever the caller's directory; the
# service does not: it runs where the caller is, so that a relative --model
# path and the default models/ search list are read from there, as from any
# other program.
(
  cd "$repository"
  scripts/install-deps.sh
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKESTROVAN_BUILD_TESTS=OFF >/dev/null
  cmake --build build-release -j"$(nproc)" --target kestrovan-backend
)
exec "$repository/build-release/kestrovan-backend" "$@"
