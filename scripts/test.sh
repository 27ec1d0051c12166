#!/usr/bin/env bash
# Runs every test: builds the images and the host tests and runs them,
# runs the fuzz targets (the recorder's, and the image reader's and
# loader's) over their corpus and then for a bounded time (FUZZ_SECONDS per
# target, default 30), then builds and runs the host tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
# Each stage ends with the seconds it took, and the last line sums them up.
start=$SECONDS stage_start=$SECONDS timings=()
stage() {
  if [[ -n ${stage_name:-} ]]; then timings+=("$stage_name $((SECONDS - stage_start)) s"); fi
  stage_name=$1 stage_start=$SECONDS
  [[ -n $1 ]] && echo "== $2 =="
  return 0
}

stage build "build (images and host tests)"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$jobs"
stage tests "tests"
ctest --test-dir build -j "$jobs" --output-on-failure

stage fuzzing "fuzz targets: committed corpus, then ${FUZZ_SECONDS:-30} s each"
cmake -S . -B build-fuzz -G Ninja -DBOARD_FUZZ=ON -DBOARD_BUILD_FIRMWARE=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
scripts/fuzz.sh build-fuzz

stage sanitizers "host tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -G Ninja -DBOARD_SANITIZE=ON -DBOARD_BUILD_FIRMWARE=OFF >/dev/null
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize -j "$jobs" --output-on-failure
stage "" ""
printf -v summary '%s, ' "${timings[@]}"
echo "== all tests passed in $((SECONDS - start)) s (${summary%, }) =="
