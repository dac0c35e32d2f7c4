#!/usr/bin/env bash
# Runs the real game with SDL's disk audio driver, goes from the title into the test level and
# jumps once, noting how far the audio file had grown at each step. The checker then finds the
# menu track on the title, the game track in the level and the jump sound at the jump key. The
# steps wait on the game (frames drawn, audio mixed), never on the clock, so a loaded machine
# only makes the run slower.
set -euo pipefail
exe=$1 assets=$2 xclose=$3 levels=$4 check=$5 out=$6

source "$(dirname "$0")/lib.sh"
need_tools xdotool sox
rm -rf "$out"
game_setup "$exe" "$assets" "$levels" "$out"

game_start
audio="$work/audio.raw"
written() { stat -c %s "$audio" 2>/dev/null || echo 0; }
# Frames of audio the game has mixed so far (the device's silence while it waited left out).
mixed() { if [[ -s "$audio" ]]; then "$check" audio-length "$audio" 2; else echo 0; fi; }
# Waits until the game has mixed $1 frames of audio (counted at 48 kHz, the higher of the two rates).
wait_mixed() {
  local want=$1 have=0
  for _ in $(seq 1200); do
    have=$(mixed)
    [[ $have -ge $want ]] && return 0
    kill -0 "$pid" 2>/dev/null || fail "the game exited while audio was awaited"
    sleep 0.1
  done
  fail "only $have of $want audio frames were mixed within two minutes"
}
sec=48000

wait_mixed $((sec * 5 / 2))  # the title has played its music a while
title_end=$(written)
key Return                    # level select
key Return                    # the level starts in the frame that read the key
frame_sync
play=$(written)
play_mixed=$(mixed)
# The player has landed and the level has played its music for three seconds.
for _ in 1 2 3 4 5; do frame_sync; done
wait_mixed $((play_mixed + sec * 3))
jump=$(written)
xdotool keydown space
sleep 0.12
frame_sync                    # a frame has read the key and started the sound
jump_seen=$(written)
xdotool keyup space
wait_mixed $(($(mixed) + sec * 3 / 2))
game_close "$xclose"
cp "$audio" "$out/audio.raw"
echo "marks at bytes: title end $title_end, level start $play, jump key $jump to $jump_seen"
# The device picks its own rate; the file (float stereo) matches the tracks at one of these.
for rate in 44100 48000; do
  for t in menu:music_menu.ogg game:music_game.ogg jump:jump.wav; do
    sox "$work/assets/sounds/${t#*:}" -r "$rate" -c 1 -e floating-point -b 32 -t raw "$work/${t%%:*}.f32"
  done
  echo "at $rate Hz:"
  if "$check" audio "$audio" "$rate" 2 "$work/menu.f32" "$work/game.f32" "$work/jump.f32" "$title_end" "$play" \
      "$jump" "$jump_seen"; then
    echo "e2e: menu music on the title, game music in the level, the jump sound at the jump key"
    exit 0
  fi
done
fail "the audio does not follow the run"
