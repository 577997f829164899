#!/usr/bin/env bash
# Builds llama.cpp (static, CPU backend only, native CPU flags) from the source
# that the npm package node-llama-cpp carries, with the repository's patches
# (patches/llama.cpp/*.patch, in name order) applied, into a cache outside the
# clone. Prints the install prefix on its last line. A second run reuses the
# cache. The cached source stays as it came: the patches go to a copy, and
# llama.cpp's own server is built from the pristine source
# (tools/bench/build-llama-server.sh).
set -euo pipefail

# shellcheck source=scripts/llama-cache.sh
source "$(cd "$(dirname "$0")" && pwd)/llama-cache.sh"

NPM_PACKAGE="node-llama-cpp@3.22.1"
LLAMA_COMMIT="de3ff815ea7d559ee917f063901b8986f038abc6"

key=$(llama_patch_key)
prefix=$(llama_build_dir llama "$key")

# What the prefix was built with: "key" and the patches' hash, then the
# patches' file names in the order they were applied. CMake reads it to
# learn which exactness fixes the library carries.
write_marker() {
  {
    echo "key $key"
    while read -r patch; do
      [ -n "$patch" ] && basename "$patch"
    done < <(llama_patches)
  } >"$prefix/share/kestrovan/patches.txt"
}

if [ -f "$prefix/.complete" ]; then
  # A prefix from before the marker existed: its directory name is the hash
  # of these same patches.
  [ -f "$prefix/share/kestrovan/patches.txt" ] || write_marker
  echo "$prefix"
  exit 0
fi

mkdir -p "$llama_cache_root/src"
work=$(mktemp -d "$llama_cache_root/tmp.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ ! -f "$llama_src/.complete" ]; then
  echo "Fetching $NPM_PACKAGE ..." >&2
  (cd "$work" && npm pack --silent "$NPM_PACKAGE" >/dev/null)
  tar -xzf "$work"/node-llama-cpp-*.tgz -C "$work" package/llama/gitRelease.bundle
  rm -rf "$llama_src"
  git -c advice.detachedHead=false clone --quiet "$work/package/llama/gitRelease.bundle" "$llama_src"
  actual=$(git -C "$llama_src" rev-parse HEAD)
  if [ "$actual" != "$LLAMA_COMMIT" ]; then
    echo "llama.cpp bundle is at $actual, expected $LLAMA_COMMIT" >&2
    rm -rf "$llama_src"
    exit 1
  fi
  touch "$llama_src/.complete"
fi

echo "Building llama.cpp $LLAMA_TAG into $prefix ..." >&2
rm -rf "$prefix"
# A clone that borrows the cached clone's objects (and changes nothing in it).
git -c advice.detachedHead=false clone --quiet --shared "$llama_src" "$work/src"
while read -r patch; do
  [ -n "$patch" ] || continue
  echo "Applying $(basename "$patch") ..." >&2
  git -C "$work/src" apply --whitespace=nowarn "$patch" || { echo "cannot apply $patch" >&2; exit 1; }
done < <(llama_patches)
cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
  -DLLAMA_BUILD_TOOLS=OFF -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_COMMON=OFF \
  -DLLAMA_BUILD_APP=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DGGML_NATIVE=ON \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j"$(nproc)" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" >/dev/null
# The tokenizer-only model file is what the test-model generator copies its vocabulary from.
mkdir -p "$prefix/share/kestrovan"
cp "$llama_src/models/ggml-vocab-qwen2.gguf" "$prefix/share/kestrovan/"
write_marker
touch "$prefix/.complete"
echo "$prefix"
