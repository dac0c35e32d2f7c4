#!/usr/bin/env bash
# Runs the real game under X with a short test level, drives it with X keyboard input and
# checks the screenshots it writes on F12. Images are kept in the artifacts folder.
set -euo pipefail
exe=$1 assets=$2 xclose=$3 levels=$4 out=$5

source "$(dirname "$0")/lib.sh"
need_tools xdotool convert compare
rm -rf "$out"
game_setup "$exe" "$assets" "$levels" "$out"
game_start
sleep 1.5

# The image is a picture, not one flat colour.
varied() {
  local sd
  sd=$(convert "$out/$1.png" -colorspace Gray -format "%[fx:standard_deviation]" info:)
  awk -v s="$sd" 'BEGIN { exit !(s > 0.02) }' || fail "$1 is nearly uniform (sd $sd)"
}

# Two screens differ in a good part of their pixels.
differ() {
  local n
  n=$(compare -metric AE -fuzz 3% "$out/$1.png" "$out/$2.png" null: 2>&1 || true)
  n=${n%% *}
  awk -v n="$n" 'BEGIN { exit !(n + 0 > 2000) }' || fail "$1 and $2 look the same ($n pixels differ)"
}

shot title
varied title

key Return
shot level_select
varied level_select
differ title level_select

key Return
sleep 0.5
shot play
varied play
differ level_select play

# One hop, then run right into the goal.
key space
xdotool keydown Right
sleep 3
xdotool keyup Right
sleep 2.5
shot level_complete
differ play level_complete

key Return
sleep 0.3
shot back_to_level_select
differ level_complete back_to_level_select

key Escape
key Down
key Return
sleep 4  # the roll starts below the screen
shot credits
varied credits
differ title credits
differ back_to_level_select credits

# Closing the window ends the process cleanly.
game_close "$xclose"
[[ -s "$work/audio.raw" ]] || fail "no audio was written"
cp "$work/audio.raw" "$out/audio.raw" 2>/dev/null || true
echo "e2e: title, level select, play, level complete, level select, credits and a clean exit"
