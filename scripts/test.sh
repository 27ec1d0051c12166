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
echo "== build (images and host tests) =="
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$jobs"
echo "== tests =="
ctest --test-dir build -j "$jobs" --output-on-failure

echo "== fuzz targets: committed corpus, then ${FUZZ_SECONDS:-30} s each =="
cmake -S . -B build-fuzz -G Ninja -DBOARD_FUZZ=ON -DBOARD_BUILD_FIRMWARE=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
scripts/fuzz.sh build-fuzz

echo "== host tests under AddressSanitizer and UndefinedBehaviorSanitizer =="
cmake -S . -B build-sanitize -G Ninja -DBOARD_SANITIZE=ON -DBOARD_BUILD_FIRMWARE=OFF >/dev/null
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize -j "$jobs" --output-on-failure
