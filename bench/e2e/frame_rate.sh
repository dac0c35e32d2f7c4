#!/usr/bin/env bash
# Frame rate and CPU use of the real game while a level is played in real time (no fixed
# timestep; software GPU driver, FIFO present): the process's CPU time (all threads,
# /proc/<pid>/stat) over some seconds, then the engine's own frame rate, read with gdb. Passes when the rate is 60 +- 3 frames per second and the process uses
# under 1.5 cores. Report the machine's load (uptime) with the figures.
# Usage: frame_rate.sh <build dir> [out dir] [seconds] [VAR=value ...]  (needs DISPLAY, gdb)
set -euo pipefail
build=$1 out=${2:-$1/frame_rate} seconds=${3:-10}
shift $(( $# < 3 ? $# : 3 ))
source "$(dirname "$0")/../../tests/e2e/lib.sh"
need_tools xdotool gdb
rm -rf "$out"
game_setup "$build/alder_jump" "$build/assets" "" "$out"
# game_launch fixes the timestep for the tests; a real-time run clears it again.
game_start ALDER_QUALITY_FIXED_TIMESTEP= "$@"
sleep 2
key Return  # level select
key Return  # level 1
sleep 2

# Play while measuring: run right and jump now and then.
(
  while kill -0 "$pid" 2>/dev/null; do
    xdotool keydown Right; sleep 0.8; xdotool keydown space; sleep 0.15; xdotool keyup space
    sleep 0.8; xdotool keyup Right; xdotool keydown Left; sleep 0.5; xdotool keyup Left
  done
) >/dev/null 2>&1 &
player=$!

# The engine's own frame rate over its last whole second. gdb stops the game while it reads, so
# readings are taken 3 s apart: each then covers a second the previous reading did not disturb.
fps_now() {
  gdb -q -batch -p "$pid" -ex 'printf "fps %.3f\n", alder::engine_if_exists()->fps' 2>>"$out/gdb.txt" |
    awk '/^fps / { print $2 }'
}
# CPU use first, over a window with no reading in it.
cpu0=$(awk '{ print $14 + $15 }' "/proc/$pid/stat") w0=$(date +%s.%N)
sleep "$seconds"
cpu1=$(awk '{ print $14 + $15 }' "/proc/$pid/stat") w1=$(date +%s.%N)
rates=()
for _ in 1 2 3 4 5; do
  r=$(fps_now)
  [[ -n "$r" ]] || fail "gdb could not read the frame rate (see $out/gdb.txt)"
  rates+=("$r")
  sleep 3
done
kill "$player" 2>/dev/null || true
wait "$player" 2>/dev/null || true
for k in Right Left space; do xdotool keyup "$k"; done
game_close "$build/tests/e2e/x_close"

tck=$(getconf CLK_TCK)
cores=$(awk -v c0="$cpu0" -v c1="$cpu1" -v w0="$w0" -v w1="$w1" -v t="$tck" 'BEGIN { printf "%.2f", (c1 - c0) / t / (w1 - w0) }')
echo "frame rate: ${rates[*]} frames per second (one-second windows); CPU: $cores cores over ${seconds} s; load: $(uptime)"
for r in "${rates[@]}"; do
  awk -v f="$r" 'BEGIN { exit !(f >= 57 && f <= 63) }' || fail "a frame rate of $r is outside 60 +- 3"
done
awk -v c="$cores" 'BEGIN { exit !(c < 1.5) }' || fail "the game uses 1.5 cores or more"
