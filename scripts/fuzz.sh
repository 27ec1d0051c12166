#!/usr/bin/env bash
# Runs the fuzz targets (the recorder's and the image loader's), built by
# the BOARD_FUZZ configuration in BUILD (default build-fuzz): first each
# target over its committed corpus (the seeds and the reproducers of
# earlier findings), then each for a bounded time from that corpus. A
# crash, hang or broken invariant fails the script; its input is left in
# BUILD/fuzz-artifacts/. The image loader's working corpus also starts
# from the images of the main build (IMAGES, default build/firmware), when
# they are there (the PE32 and TE images).
# Usage: scripts/fuzz.sh [BUILD] [SECONDS per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-${FUZZ_SECONDS:-30}}
images=${IMAGES:-build/firmware}
targets=(boot_table_fuzz smm_table_fuzz protected_copy_fuzz image_loader_fuzz)
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

for target in "${targets[@]}"; do
  exe="$build/fuzz/$target"
  seeds="fuzz/corpus/$target"
  log="$build/fuzz-$target.log"
  # New inputs go to a working corpus in the build folder; the committed
  # one is only read.
  work="$build/fuzz-corpus/$target"
  mkdir -p "$work"
  max_len=4096
  if [[ $target == image_loader_fuzz ]]; then
    max_len=16384  # whole images
    for image in "$images"/*.efi "$images"/*.te; do
      if [[ -f $image ]]; then cp "$image" "$work/built-$(basename "$image")"; fi
    done
  fi
  if ! "$exe" -runs=0 "$seeds"/* >"$log.regression" 2>&1; then
    cat "$log.regression"
    echo "FAIL $target: an input of the committed corpus breaks it"
    exit 1
  fi
  start=$(date +%s)
  if ! "$exe" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" "$work" "$seeds" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "FAIL $target: see $log and $artifacts/"
    exit 1
  fi
  runs=$(grep -Eo '^Done [0-9]+ runs' "$log" | grep -Eo '[0-9]+' || echo '?')
  corpus=$(ls "$seeds" | wc -l)
  echo "fuzz $target: $corpus corpus inputs passed; $runs runs in $(($(date +%s) - start)) s, no failure"
done
