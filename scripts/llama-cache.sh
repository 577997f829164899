# shellcheck shell=bash
# Sourced by the scripts that build from the pinned llama.cpp source: where
# the source and the builds are cached, outside the clone. A build made with
# -march=native is specific to this processor, so a build's directory name
# holds the processor's flags as well as the version.

LLAMA_TAG="v0.5.0"

llama_cache_root="${KESTROVAN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrovan-backend}"
# shellcheck disable=SC2034  # used by the scripts that source this file
llama_src="$llama_cache_root/src/llama.cpp-$LLAMA_TAG"
llama_cpu_key=$( (grep -m1 '^flags' /proc/cpuinfo 2>/dev/null || uname -m) | sha256sum | cut -c1-12)

# The cache directory of one build: llama_build_dir NAME -> .../NAME-TAG-KEY
llama_build_dir() {
  echo "$llama_cache_root/$1-$LLAMA_TAG-$llama_cpu_key"
}
