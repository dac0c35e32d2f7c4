#!/usr/bin/env bash
# CPU cost per frame of the real game while a level is played (fixed timestep, software GPU
# driver): gdb counts 600 starts of the engine's frame clock, and the process's CPU time
# (utime + stime of all threads, /proc/<pid>/stat) is read at the first and the last of them.
# Passes below 4 ms per frame.  Extra VAR=value arguments go to the game's environment
# (LP_NUM_THREADS=0 keeps the software rasteriser on the calling thread).
# Usage: frame_cost.sh <build dir> [out dir] [VAR=value ...]  (needs DISPLAY, gdb)
set -euo pipefail
build=$1 out=${2:-$1/frame_cost}
shift $(( $# < 2 ? $# : 2 ))
frames=600 budget_ms=4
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
threads="for t in /proc/$pid/task/*; do echo \$(tr ' ' _ < \$t/comm) \$(awk '{ print \$14 + \$15 }' \$t/stat); done"
cat >"$out/count.gdb" <<EOF
set pagination off
break alder::frame_clock_begin
continue
shell awk '{ print \$14 + \$15 }' /proc/$pid/stat > $out/cpu0; date +%s.%N > $out/wall0; $threads > $out/threads0
ignore 1 $((frames - 1))
continue
shell awk '{ print \$14 + \$15 }' /proc/$pid/stat > $out/cpu1; date +%s.%N > $out/wall1; $threads > $out/threads1
delete
detach
EOF
gdb -q -batch -p "$pid" -x "$out/count.gdb" >"$out/gdb.txt" 2>&1 || fail "gdb could not count frames (see $out/gdb.txt)"
kill "$player" 2>/dev/null || true
wait "$player" 2>/dev/null || true
for k in Right Left space; do xdotool keyup "$k"; done
[[ -s "$out/cpu1" ]] || fail "the frame count did not finish (see $out/gdb.txt)"
game_close "$build/tests/e2e/x_close"

tck=$(getconf CLK_TCK)
read -r ms fps < <(awk -v a="$(cat "$out/cpu0")" -v b="$(cat "$out/cpu1")" -v t="$tck" -v n="$frames" \
  -v w0="$(cat "$out/wall0")" -v w1="$(cat "$out/wall1")" \
  'BEGIN { printf "%.3f %.1f\n", (b - a) * 1000 / t / n, n / (w1 - w0) }')
echo "CPU ms per frame by thread name:"
awk -v t="$tck" -v n="$frames" 'NR == FNR { a[$1] += $2; next } { b[$1] += $2 }
  END { for (k in b) if (b[k] - a[k] > 0) printf "  %-20s %.3f\n", k, (b[k] - a[k]) * 1000 / t / n }' \
  "$out/threads0" "$out/threads1" | sort -k2 -nr
echo "frame cost: ${ms} ms CPU per frame over $frames frames (${fps} frames/s while counted)"
awk -v m="$ms" -v b="$budget_ms" 'BEGIN { exit !(m < b) }' || fail "over the ${budget_ms} ms budget"
