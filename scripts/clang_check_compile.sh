#!/usr/bin/env bash
# Compiler launcher of the clang warnings check. Sources of the tests and benchmarks are only
# checked (-fsyntax-only: every diagnostic, no code) and leave an empty object file, since
# nothing links them there; everything else compiles as usual, so the build-time tools work.
root="$(cd "$(dirname "$0")/.." && pwd)"
src="" out=""
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -c) src=${args[i + 1]} ;;
    -o) out=${args[i + 1]} ;;
  esac
done
case "$src" in
  "$root"/tests/* | "$root"/bench/*)
    if [[ -n "$out" ]]; then
      "$@" -fsyntax-only || exit
      : > "$out"
      exit 0
    fi
    ;;
esac
if [[ "${CMAKE_CXX_COMPILER_LAUNCHER:-}" == ccache ]] && command -v ccache >/dev/null; then exec ccache "$@"; fi
exec "$@"
