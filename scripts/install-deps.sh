#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again:
# it only calls apt-get when something is missing.
#   scripts/install-deps.sh          what building and running need
#   scripts/install-deps.sh --tests  and the browser that runs the README's page
set -euo pipefail

packages=(
  g++ cmake make git ca-certificates
  libboost1.81-dev libgtest-dev
  clang libclang-rt-14-dev libomp-14-dev
  curl python3 python3-websockets
)
if [ "${1:-}" = "--tests" ]; then
  packages+=(chromium)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js and npm may come from elsewhere than Debian (a newer Node.js conflicts
# with Debian's npm package), so they are only installed when the commands are absent.
command -v npm >/dev/null 2>&1 || missing+=(npm)
command -v node >/dev/null 2>&1 || missing+=(nodejs)

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
