#!/usr/bin/env bash
# Builds llama.cpp's own server (the peer the service is measured against) from
# the same pinned source as the library the service links, CPU only, without
# curl or OpenSSL, into the cache beside that library. Prints the path of the
# binary on its last line; a second run reuses the cache.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

# The source tree is fetched and checked by the library's own build script.
bash "$repo/scripts/build-llama.sh" >/dev/null

# shellcheck source=scripts/llama-cache.sh
source "$repo/scripts/llama-cache.sh"
out=$(llama_build_dir llama-server)

if [ -f "$out/.complete" ]; then
  echo "$out/llama-server"
  exit 0
fi

if [ ! -f "$llama_src/.complete" ]; then
  echo "llama.cpp source missing at $llama_src" >&2
  exit 1
fi

work=$(mktemp -d "$llama_cache_root/tmp-server.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "Building llama-server $LLAMA_TAG into $out ..." >&2
cmake -S "$llama_src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
  -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON -DLLAMA_BUILD_COMMON=ON \
  -DLLAMA_BUILD_APP=OFF -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DGGML_NATIVE=ON \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" --target llama-server -j"$(nproc)" >"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out"
cp "$work/build/bin/llama-server" "$out/"
touch "$out/.complete"
echo "$out/llama-server"
