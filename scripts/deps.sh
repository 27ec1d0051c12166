#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, if any is missing.
# Usage: scripts/deps.sh [package ...]   (extra packages on top of the base set)
#
# Optional packages, not in the base set: each script that needs one names
# it here when it calls this one.
#   lcov   scripts/coverage.sh (lcov, genhtml)
set -euo pipefail

packages=(cmake ninja-build clang lld llvm libclang-rt-14-dev libgtest-dev libgmock-dev pkg-config uefitool-cli libunicorn-dev python3 python3-pefile gdb "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing missing packages: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
fi
