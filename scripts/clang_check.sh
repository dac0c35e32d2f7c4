#!/usr/bin/env bash
# The tree must build without warnings under clang too. Only its diagnostics are wanted (the tests
# run on the gcc build), so this compiles every translation unit unoptimised with warnings as
# errors and links nothing but the build-time tools that write sources; the tests and benchmarks
# are checked without generating code (scripts/clang_check_compile.sh).
# Usage: scripts/clang_check.sh [build folder, default build-clang-check]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-clang-check}
cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= \
  -DALDER_WERROR=ON -DCMAKE_CXX_COMPILER_LAUNCHER="$PWD/scripts/clang_check_compile.sh" \
  -DCMAKE_C_COMPILER_LAUNCHER="$PWD/scripts/clang_check_compile.sh" >/dev/null
# Every object file of the tree; ninja builds what they need first (generated sources and the
# tools that write them), and no executable or library beyond that.
mapfile -t objects < <(ninja -C "$dir" -t targets all | sed -n 's/^\([^:]*\.o\): .*/\1/p')
[[ ${#objects[@]} -gt 0 ]] || { echo "clang_check.sh: no object files in $dir"; exit 1; }
ninja -C "$dir" -j "$(nproc)" "${objects[@]}"
