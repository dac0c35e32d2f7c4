#!/usr/bin/env bash
# Soak: the real game under X with random keyboard and mouse input for a while (default 600 s).
# Passes when the game never exits on its own, closes cleanly at the end, and its resident memory
# at the end is within 10% of the figure after the first minute.
# Usage: soak.sh <build dir> [seconds] [out dir]     (needs DISPLAY, xdotool)
set -euo pipefail
build=$1 secs=${2:-600} out=${3:-$1/soak}
source "$(dirname "$0")/../../tests/e2e/lib.sh"
need_tools xdotool
rm -rf "$out"
game_setup "$build/alder_jump" "$build/assets" "" "$out"
game_start
sleep 2

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }
keys=(Left Right Up Down space Return Escape)
echo "seconds,rss_kb" >"$out/rss.csv"
base="" start=$SECONDS next=0 actions=0
RANDOM=${SOAK_SEED:-1}
while (( SECONDS - start < secs )); do
  kill -0 "$pid" 2>/dev/null || fail "the game exited after $((SECONDS - start)) s"
  if (( RANDOM % 6 == 0 )); then
    # A click somewhere in the window, then the pointer leaves it again.
    xdotool mousemove --window "$win" $((RANDOM % 800)) $((RANDOM % 600)) click 1 mousemove 0 0
  else
    k=${keys[RANDOM % ${#keys[@]}]}
    xdotool keydown "$k"; sleep "0.$((RANDOM % 6 + 1))"; xdotool keyup "$k"
  fi
  actions=$((actions + 1))
  sleep "0.$((RANDOM % 3))"
  now=$((SECONDS - start))
  if (( now >= next )); then
    echo "$now,$(rss)" >>"$out/rss.csv"
    if [[ -z "$base" && $now -ge 60 ]]; then base=$(rss); fi
    next=$((now + 10))
  fi
done
end=$(rss)
[[ -n "$base" ]] || base=$end
game_close "$build/tests/e2e/x_close"
pct=$(awk -v a="$base" -v b="$end" 'BEGIN { printf "%.1f", (b - a) * 100 / a }')
echo "soak: ${secs} s, $actions random inputs, rss after 1 min ${base} kB, at end ${end} kB (${pct}%)"
awk -v p="$pct" 'BEGIN { exit !(p <= 10 && p >= -10) }' || fail "resident memory moved by ${pct}%"
