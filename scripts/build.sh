#!/usr/bin/env bash
# Configures and builds everything into build/; arguments go to the configure step
# (scripts/test.sh adds -DALDER_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build build -j "$jobs"
