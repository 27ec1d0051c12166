#!/usr/bin/env bash
# The main job: builds both firmware images and their firmware files (FFS)
# with the tools it prints with and boardsim, nothing else; shows what was
# built, then boots the images on the emulated board and prints the boot
# report (BoardPei runs in place from BoardPei.te). Options are passed to
# `boardsim boot` (--json, --trace, --pei-form pe32); with --json only the
# JSON document is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

cmake -S . -B build -G Ninja >/dev/null
# Only what this command runs (the main_command target group); the test
# command builds the rest.
cmake --build build -j "$(nproc)" --target main_command >/dev/null

json=false
for a in "$@"; do [[ $a == --json ]] && json=true; done
if ! $json; then
  for image in build/firmware/*.efi; do
    echo
    cat "${image%.efi}.footprint.txt"
    echo
    echo "== $image =="
    case "$image" in
      *BoardPei.efi)
        build/tools/pe_check "$image" --machine ia32 --no-writable \
          --entry-symbol _BoardPeiEntry --map "${image%.efi}.map" --require-symbol _gBmcProgrammingNotify
        cmake -DOBJDUMP="$(command -v llvm-objdump)" -DIMAGE="$image" -P cmake/check_general_regs_only.cmake ;;
      *) build/tools/pe_check "$image" --machine x64 --page-aligned ;;
    esac
  done

  # BoardPei's TE form: what te_convert checked when it made it from
  # BoardPei.efi, then the same after-link checks as the PE32 image.
  te=build/firmware/BoardPei.te
  echo
  cat "$te.footprint.txt"
  echo
  echo "== $te (TE form of BoardPei.efi, carried by BoardPei.ffs) =="
  cat "$te.checks.txt"
  build/tools/pe_check "$te" --machine ia32 --no-writable \
    --entry-symbol _BoardPeiEntry --map build/firmware/BoardPei.map --require-symbol _gBmcProgrammingNotify

  echo
  echo "== firmware files =="
  build/tools/ffs/board_ffs info build/firmware/*.ffs
  cat build/firmware/BoardPei.ffs.footprint.txt

  echo
  echo "== boot on the emulated board (boardsim boot) =="
fi
exec build/emulator/boardsim boot --images build/firmware "$@"
