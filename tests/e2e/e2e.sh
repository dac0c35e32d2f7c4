#!/usr/bin/env bash
# Runs the real game under X with a short test level, drives it with X keyboard input and
# checks the screenshots it writes on F12. Images are kept in the artifacts folder.
set -euo pipefail
exe=$1 assets=$2 xclose=$3 levels=$4 out=$5

if [[ -z "${DISPLAY:-}" ]]; then echo "e2e: no X display"; exit 1; fi
for tool in xdotool convert compare; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing"; exit 1; }
done

work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cp "$exe" "$work/alder_jump"
cp -r "$assets" "$work/assets"
rm -rf "$work/assets/levels"
cp -r "$levels" "$work/assets/levels"
rm -rf "$out"
mkdir -p "$out"

fail() {
  echo "e2e: $*"
  echo "--- game stderr ---"; tail -40 "$out/stderr.txt" || true
  exit 1
}

cd "$work"
ALDER_QUALITY_FIXED_TIMESTEP=0.0166667 SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio.raw" \
  LANG=en_US.UTF-8 LC_ALL= LC_MESSAGES= ./alder_jump >"$out/stdout.txt" 2>"$out/stderr.txt" &
pid=$!

win=$(timeout 30 xdotool search --sync --onlyvisible --pid "$pid" --name "^Alder Jump$" | head -1) || true
[[ -n "$win" ]] || fail "the game window did not appear"
xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win"
# Keep the pointer off the window so that hovering selects no menu entry.
xdotool mousemove 0 0
sleep 1.5

# Presses F12 and moves the screenshot the game writes to $out/<name>.png.
shot() {
  local name=$1 file="" size=-1 now
  rm -f screenshot_*.png
  xdotool key F12
  for _ in $(seq 100); do
    file=$(ls screenshot_*.png 2>/dev/null | head -1 || true)
    if [[ -n "$file" ]]; then
      now=$(stat -c %s "$file")
      if [[ "$now" -gt 0 && "$now" == "$size" ]]; then break; fi
      size=$now
    fi
    sleep 0.1
  done
  [[ -n "$file" && -s "$file" ]] || fail "no screenshot written for $name"
  mv "$file" "$out/$name.png"
  kill -0 "$pid" 2>/dev/null || fail "the game exited during $name"
}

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

# Holds a key for a few frames: the game reads held keys at frame start, so a press and release
# inside one frame would not be seen.
key() { xdotool keydown "$1"; sleep 0.12; xdotool keyup "$1"; sleep 0.4; }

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
"$xclose" "$win"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then fail "the game did not exit after its window was closed"; fi
status=0
wait "$pid" || status=$?
pid=""
[[ $status -eq 0 ]] || fail "the game exited with status $status"
if grep -q "PANIC" "$out/stderr.txt"; then fail "the game panicked"; fi
[[ -s "$work/audio.raw" ]] || fail "no audio was written"
cp "$work/audio.raw" "$out/audio.raw" 2>/dev/null || true
echo "e2e: title, level select, play, level complete, level select, credits and a clean exit"
