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

LLAMA_TAG="v0.5.0"
cache_root="${KESTROVAN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrovan-backend}"
# Same key as the library: the build uses -march=native.
cpu_key=$( (grep -m1 '^flags' /proc/cpuinfo 2>/dev/null || uname -m) | sha256sum | cut -c1-12)
out="$cache_root/llama-server-$LLAMA_TAG-$cpu_key"
src="$cache_root/src/llama.cpp-$LLAMA_TAG"

if [ -f "$out/.complete" ]; then
  echo "$out/llama-server"
  exit 0
fi

if [ ! -f "$src/.complete" ]; then
  echo "llama.cpp source missing at $src" >&2
  exit 1
fi

work=$(mktemp -d "$cache_root/tmp-server.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "Building llama-server $LLAMA_TAG into $out ..." >&2
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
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
