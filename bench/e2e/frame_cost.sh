#!/usr/bin/env bash
# CPU cost per frame of the real game while a level is played (fixed timestep, software GPU
# driver). With a fixed step the engine's frame clock counts frames; gdb reads it now and then
# until at least 600 frames have passed, and the process's CPU time (utime + stime of all
# threads, /proc/<pid>/stat) is taken at the same moments.
# Passes below 4 ms per frame.  Extra VAR=value arguments go to the game's environment
# (LP_NUM_THREADS=0 keeps the software rasteriser on the calling thread).
# Usage: frame_cost.sh <build dir> [out dir] [VAR=value ...]  (needs DISPLAY, gdb)
set -euo pipefail
build=$1 out=${2:-$1/frame_cost}
shift $(( $# < 2 ? $# : 2 ))
frames=600 budget_ms=4 step=0.0166667
source "$(dirname "$0")/../../tests/e2e/lib.sh"
need_tools xdotool gdb
rm -rf "$out"
game_setup "$build/alder_jump" "$build/assets" "" "$out"
game_start "$@"
sleep 2
key Return  # level select
key Return  # level 1
sleep 2

# Play while counting: run right and jump now and then.
(
  while kill -0 "$pid" 2>/dev/null; do
    xdotool keydown Right; sleep 0.8; xdotool keydown space; sleep 0.15; xdotool keyup space
    sleep 0.8; xdotool keyup Right; xdotool keydown Left; sleep 0.5; xdotool keyup Left
  done
) >/dev/null 2>&1 &
player=$!

# Per-thread CPU ticks by thread name, to show where the time goes.
threads() { local t; for t in /proc/"$pid"/task/*; do echo "$(tr ' ' _ <"$t/comm") $(awk '{ print $14 + $15 }' "$t/stat")"; done; }
# Stops the game for a moment and prints its frame clock (seconds of fixed steps so far).
clock() {
  gdb -q -batch -p "$pid" -ex 'printf "clock %.9f\n", alder::engine_if_exists()->fixed_time' 2>>"$out/gdb.txt" |
    awk '/^clock / { print $2 }'
}
c0=$(clock) cpu0=$(awk '{ print $14 + $15 }' "/proc/$pid/stat") w0=$(date +%s.%N); threads >"$out/threads0"
[[ -n "$c0" ]] || fail "gdb could not read the frame clock (see $out/gdb.txt)"
n=0
while (( n < frames )); do
  sleep 2
  c1=$(clock) cpu1=$(awk '{ print $14 + $15 }' "/proc/$pid/stat") w1=$(date +%s.%N); threads >"$out/threads1"
  [[ -n "$c1" ]] || fail "gdb could not read the frame clock (see $out/gdb.txt)"
  n=$(awk -v a="$c0" -v b="$c1" -v s="$step" 'BEGIN { printf "%d", (b - a) / s + 0.5 }')
done
kill "$player" 2>/dev/null || true
wait "$player" 2>/dev/null || true
for k in Right Left space; do xdotool keyup "$k"; done
game_close "$build/tests/e2e/x_close"

tck=$(getconf CLK_TCK)
ms=$(awk -v a="$cpu0" -v b="$cpu1" -v t="$tck" -v n="$n" 'BEGIN { printf "%.3f", (b - a) * 1000 / t / n }')
echo "CPU ms per frame by thread name:"
awk -v t="$tck" -v n="$n" 'NR == FNR { a[$1] += $2; next } { b[$1] += $2 }
  END { for (k in b) if (b[k] - a[k] > 0) printf "  %-20s %.3f\n", k, (b[k] - a[k]) * 1000 / t / n }' \
  "$out/threads0" "$out/threads1" | sort -k2 -nr
echo "frame cost: ${ms} ms CPU per frame over $n frames ($(awk -v a="$w0" -v b="$w1" 'BEGIN { printf "%.1f", b - a }') s of wall time)"
awk -v m="$ms" -v b="$budget_ms" 'BEGIN { exit !(m < b) }' || fail "over the ${budget_ms} ms budget"
