# shellcheck shell=bash
# Sourced by the scripts that build from the pinned llama.cpp source: where
# the source and the builds are cached, outside the clone. A build made with
# -march=native is specific to this processor, so a build's directory name
# holds the processor's flags as well as the version; a build with the
# repository's patches also holds a hash of them, so that a changed patch
# makes a build of its own.

LLAMA_TAG="v0.5.0"

llama_cache_root="${KESTROVAN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrovan-backend}"
# shellcheck disable=SC2034  # used by the scripts that source this file
llama_src="$llama_cache_root/src/llama.cpp-$LLAMA_TAG"
llama_cpu_key=$( (grep -m1 '^flags' /proc/cpuinfo 2>/dev/null || uname -m) | sha256sum | cut -c1-12)
# shellcheck disable=SC2034
llama_patches_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/patches/llama.cpp"

# The patches applied to the pinned source, in the order they apply.
llama_patches() {
  find "$llama_patches_dir" -maxdepth 1 -name '*.patch' 2>/dev/null | LC_ALL=C sort
}

# A hash of the patches' names and contents; empty when there are none.
llama_patch_key() {
  local patches
  patches=$(llama_patches)
  [ -n "$patches" ] || return 0
  while read -r patch; do
    basename "$patch"
    cat "$patch"
  done <<<"$patches" | sha256sum | cut -c1-12
}

# The cache directory of one build: llama_build_dir NAME [PATCH_KEY]
#   -> .../NAME-TAG-CPUKEY, or .../NAME-TAG-CPUKEY-pPATCH_KEY for a patched build
llama_build_dir() {
  echo "$llama_cache_root/$1-$LLAMA_TAG-$llama_cpu_key${2:+-p$2}"
}
