#!/usr/bin/env bash
# The mutation sweep of module code (platform/, board_dxe/, boot_script/,
# board_pei/): one-line mutants of the sources, each judged by the test
# suite after an incremental rebuild of build/. Every source and the build
# are put back as they were, also when the sweep is interrupted.
#
#   scripts/mutation.sh               every mutant (one to two hours on 2 cores)
#   scripts/mutation.sh --sample N    N mutants spread over the list
#   scripts/mutation.sh --file PATH   the mutants of one source file
#   scripts/mutation.sh --list        the mutants, without running them
#
# Mutants that cannot change behaviour are listed, each with its reason, in
# tests/equivalent_mutants.txt. Exit status 0: every mutant run was killed;
# 1: a mutant survived, an entry of that list names no mutant, or the
# suite or the build fails without a mutant; 2: usage.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ " $* " != *" --build-dir "* && ! -f build/build.ninja ]]; then
  scripts/deps.sh
  cmake -S . -B build -G Ninja >/dev/null
fi
exec python3 scripts/mutation.py "$@"
