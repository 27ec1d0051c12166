#!/usr/bin/env bash
# Line coverage of module code (platform/, board_dxe/, boot_script/,
# board_pei/), from two sides:
#
#  - real images: the source lines of what the emulated boot
#    (`boardsim boot --coverage FILE`) and the image tests executed inside
#    the built images, through the line tables of their debug companions;
#  - host tests: clang's source-based coverage of the same sources, from
#    the host tests built in build-coverage/ (-DBOARD_COVERAGE=ON).
#
# Renders an HTML report in build-coverage/report/ (index.html: per module
# file, lines executed on the images, by the host tests and by neither) and
# prints the per-folder table.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh lcov

jobs=$(nproc)
out=build-coverage
report=$out/report
mkdir -p "$out"

# llvm-profdata and llvm-cov must be the compiler's own version: the
# profile format changes between versions. Debian's llvm package installs
# them unversioned, llvm-N beside them as tool-N.
major=$(clang++ -dumpversion | cut -d. -f1)
llvm_tool() {
  if command -v "$1-$major" >/dev/null; then echo "$1-$major"; else echo "$1"; fi
}
profdata=$(llvm_tool llvm-profdata)
llvmcov=$(llvm_tool llvm-cov)

echo "== build (images, emulator, image tests) =="
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$jobs"
report_tool=build/emulator/coverage/coverage_report

echo "== real images: the emulated boot and the image tests =="
image_dir=$out/image-runs
rm -rf "$image_dir"
mkdir -p "$image_dir"
build/emulator/boardsim boot --coverage "$image_dir/boardsim-boot.info" >/dev/null
# Each image test process writes one tracefile into this folder (the other
# tests ignore it); every test of the build runs, so the figures are those
# of the whole test command.
BOARD_IMAGE_COVERAGE_DIR=$root/$image_dir ctest --test-dir build -j "$jobs" --output-on-failure >/dev/null
shopt -s nullglob
image_runs=("$image_dir"/*.info)
shopt -u nullglob
if ((${#image_runs[@]} < 2)); then
  echo "coverage: no image test wrote a tracefile into $image_dir" >&2
  exit 1
fi
"$report_tool" merge --test image "$out/image.info" "${image_runs[@]}"

echo "== host tests (build-coverage, -DBOARD_COVERAGE=ON) =="
cmake -S . -B "$out" -G Ninja -DBOARD_COVERAGE=ON -DBOARD_BUILD_FIRMWARE=OFF >/dev/null
cmake --build "$out" -j "$jobs"
profiles=$out/profiles
rm -rf "$profiles"
mkdir -p "$profiles"
# One profile per process (%p): ctest runs every test case as a process of
# its own, several at once.
LLVM_PROFILE_FILE=$root/$profiles/%p-%m.profraw ctest --test-dir "$out" -j "$jobs" --output-on-failure >/dev/null
"$profdata" merge -sparse -o "$out/host.profdata" "$profiles"/*.profraw
# Module code is linked only into the test programs.
programs=()
for program in "$out"/tests/*/*_test; do
  [[ -f $program && -x $program ]] && programs+=(-object "$program")
done
# Inline functions a program does not use come with no counters: llvm-cov
# counts them as "mismatched data" and reports them as not executed, which
# is right; only that count is dropped from its warnings.
"$llvmcov" export -format=lcov -instr-profile="$out/host.profdata" "${programs[@]:1}" \
  "$root/platform" "$root/board_dxe" "$root/boot_script" "$root/board_pei" \
  >"$out/host-llvm.info" 2> >(grep -v 'functions have mismatched data' >&2)
"$report_tool" host --root "$root" "$out/host-llvm.info" "$out/host.info"

echo "== report =="
rm -rf "$report"
mkdir -p "$report"
# genhtml reads the sources by the tracefiles' paths, relative to the
# repository (here); with the repository as the prefix it drops, each
# report has a page per file at <dir>/<path>.gcov.html, where index.html
# links to it, and no host path.
render() {
  local dir=$1 title=$2
  shift 2
  genhtml --quiet --prefix "$root" --legend --title "$title" --output-directory "$report/$dir" "$@"
}
render host "module code: host tests" "$out/host.info"
if grep -q '^SF:' "$out/image.info"; then
  render image "module code: real images" "$out/image.info"
  lcov --quiet --add-tracefile "$out/image.info" --add-tracefile "$out/host.info" --output-file "$out/merged.info"
else
  cp "$out/host.info" "$out/merged.info"
fi
render merged "module code: real images and host tests" --show-details "$out/merged.info"
echo
"$report_tool" table "$out/image.info" "$out/host.info" --html "$report/index.html"
echo
echo "report: $report/index.html"
