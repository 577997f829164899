#!/usr/bin/env bash
# Configuring with KESTROVAN_LLAMA_PREFIX: which patches the engine is told the library carries, and the warnings.
#   llama_prefix_test.sh SOURCE_DIR PREFIX   (PREFIX: one made by scripts/build-llama.sh)
set -euo pipefail
src=$1
prefix=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$prefix" "$work/prefix"
marker="$work/prefix/share/kestrovan/patches.txt"
passed=0
failed=0

# Configures against the copy; prints CMake's output with whitespace folded,
# since CMake wraps warnings at a width that depends on the path.
configure() {
  rm -rf "$work/build"
  cmake -S "$src" -B "$work/build" -DKESTROVAN_LLAMA_PREFIX="$work/prefix" \
    -DKESTROVAN_BUILD_TESTS=OFF 2>&1 | tr -s ' \n' '  '
}

expect() {
  local name=$1 output=$2 wanted=$3 unwanted=$4
  if grep -qF -- "$wanted" <<<"$output" && { [ -z "$unwanted" ] || ! grep -qF -- "$unwanted" <<<"$output"; }; then
    passed=$((passed + 1))
  else
    echo "FAILED: $name: wanted \"$wanted\"${unwanted:+, not \"$unwanted\"}" >&2
    failed=$((failed + 1))
  fi
}

# A prefix built elsewhere: nothing is assumed, and configuring says so.
rm -f "$marker"
out=$(configure)
expect "no record" "$out" "has no record of this repository's patches" ""
expect "no record, list" "$out" "llama.cpp patches: unknown" ""

# A prefix built with other patches: they are passed on, with a warning.
printf 'key 000000000000\n0001-other.patch\n0002-other.patch\n' >"$marker"
out=$(configure)
expect "other patches" "$out" "was built with other patches than this repository's" ""
expect "other patches, list" "$out" "llama.cpp patches: 0001-other.patch,0002-other.patch" ""

# A prefix with this repository's patches: no warning.
cp "$prefix/share/kestrovan/patches.txt" "$marker"
out=$(configure)
expect "this repository's patches" "$out" "llama.cpp patches: " "CMake Warning"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
