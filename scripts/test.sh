#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (a private Xvfb when there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/check_includes.sh
# Warnings fail the build here, not in scripts/run.sh: a newer compiler's new warning must not
# keep a player from building the game.
scripts/build.sh -DALDER_WERROR=ON
# The same tree must compile without warnings under clang too.
scripts/clang_check.sh

xvfb_pid=""
cleanup() { if [[ -n "$xvfb_pid" ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT
# -noreset: a server that resets whenever its last client leaves refuses the next one for a moment,
# and the tests start and end X clients one after another.
if [[ -z "${DISPLAY:-}" ]]; then
  for n in $(seq 90 120); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
    if kill -0 "$xvfb_pid" 2>/dev/null && [[ -e /tmp/.X11-unix/X$n ]]; then
      export DISPLAY=":$n"
      break
    fi
    xvfb_pid=""  # lost the number to another server; take the next
  done
  [[ -n "${DISPLAY:-}" ]] || { echo "test.sh: could not start Xvfb"; exit 1; }
fi

export SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}"
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 600
