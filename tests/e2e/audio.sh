#!/usr/bin/env bash
# Runs the real game with SDL's disk audio driver, goes from the title into the test level and
# jumps once, noting how far the audio file had grown at each key press. The checker then finds
# the menu track on the title, the game track in the level and the jump sound at the jump key.
set -euo pipefail
exe=$1 assets=$2 xclose=$3 levels=$4 check=$5 out=$6

source "$(dirname "$0")/lib.sh"
need_tools xdotool sox
rm -rf "$out"
game_setup "$exe" "$assets" "$levels" "$out"

game_start
audio="$work/audio.raw"
written() { stat -c %s "$audio" 2>/dev/null || echo 0; }
sleep 4
title_end=$(written)
[[ $title_end -gt 0 ]] || fail "no audio written on the title screen"
key Return
play=$(written)
key Return
sleep 4  # the player has landed
jump=$(written)
key space
sleep 1.5
game_close "$xclose"
cp "$audio" "$out/audio.raw"
echo "key presses at bytes: title end $title_end, level start $play, jump $jump"
# The device picks its own rate; the file (float stereo) matches the tracks at one of these.
for rate in 44100 48000; do
  for t in menu:music_menu.ogg game:music_game.ogg jump:jump.wav; do
    sox "$work/assets/sounds/${t#*:}" -r "$rate" -c 1 -e floating-point -b 32 -t raw "$work/${t%%:*}.f32"
  done
  echo "at $rate Hz:"
  if "$check" audio "$audio" "$rate" 2 "$work/menu.f32" "$work/game.f32" "$work/jump.f32" "$title_end" "$play" "$jump"; then
    echo "e2e: menu music on the title, game music in the level, the jump sound at the jump key"
    exit 0
  fi
done
fail "the audio does not follow the run"
