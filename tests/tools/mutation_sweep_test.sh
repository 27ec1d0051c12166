#!/bin/sh
# scripts/mutation.sh on the two mutants of tests/fixtures/mutation_pair.txt,
# in the build folder BUILD: the one a test must kill is killed, the
# equivalent one is reported and not run, and every module source and every
# image is as it was before, byte for byte.
# Usage: mutation_sweep_test.sh SOURCE_DIR BUILD
set -u
cd "$1" || exit 1
build=$2
snapshot() {
  sha256sum platform/*.cpp board_dxe/*.cpp boot_script/*.cpp board_pei/*.cpp "$build"/firmware/*
}
before=$(snapshot)
out=$(scripts/mutation.sh --build-dir "$build" --select tests/fixtures/mutation_pair.txt --no-baseline 2>&1)
status=$?
printf '%s\n' "$out"
fail() {
  echo "FAIL: $1"
  exit 1
}
[ "$(snapshot)" = "$before" ] || fail "a module source or an image differs from what it was before the sweep"
[ "$status" -eq 0 ] || fail "the sweep exited with status $status"
printf '%s\n' "$out" | grep -q "killed 1 (0 by the build), survived 0, equivalent 1" || fail "the counts"
printf '%s\n' "$out" | grep -q "killed    board_pei/board_hooks_ppi.cpp:[0-9]*: '1' -> '2'  by BoardHooksPpi" ||
  fail "the mutant of board_hooks_ppi.cpp was not killed by a test of BOARD_HOOKS_PPI"
printf '%s\n' "$out" | grep -q "^equivalent  platform/mem_helpers.cpp:[0-9]*: '<' -> '<='" ||
  fail "the equivalent mutant of mem_helpers.cpp was not reported"
echo "ok"
