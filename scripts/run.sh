#!/usr/bin/env bash
# The main job: builds both firmware images and shows what was built.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
for image in build/firmware/*.efi; do
  echo
  build/tools/footprint "$image" "${image%.efi}.map"
  echo
  echo "== $image =="
  case "$image" in
    *BoardPei.efi) build/tools/pe_check "$image" --machine ia32 --no-writable ;;
    *) build/tools/pe_check "$image" --machine x64 ;;
  esac
done
