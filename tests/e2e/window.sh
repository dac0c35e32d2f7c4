#!/usr/bin/env bash
# The real game in a window under an EWMH window manager, on an X display of its own: the
# atlas's colours on a real frame, ten fullscreen round trips, the pointer after F11 with no
# mouse motion, a resize while paused, bad input (resizes to 1 x 1, F11 during a level load,
# level files replaced while the game runs), and F11 once the manager has gone. Images and logs
# are kept in the artifacts folder.
set -euo pipefail
exe=$1 assets=$2 xclose=$3 levels=$4 check=$5 atlas=$6 out=$7

source "$(dirname "$0")/lib.sh"
# Keys are held a while: on a loaded machine a frame can take longer than lib.sh's hold.
key() { xdotool keydown "$1"; sleep 0.3; xdotool keyup "$1"; sleep 0.5; }
for tool in Xvfb openbox xdotool xwininfo xprop; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing"; exit 1; }
done

# A display and a window manager of this test's own: a manager on a shared display would
# frame the windows of every other test.
xvfb="" wm=""
stop_display() {
  if [[ -n "$wm" ]]; then kill "$wm" 2>/dev/null || true; fi
  if [[ -n "$xvfb" ]]; then kill "$xvfb" 2>/dev/null || true; fi
}
trap 'game_cleanup; stop_display' EXIT
for n in $(seq 130 199); do
  [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
  if kill -0 "$xvfb" 2>/dev/null && [[ -e /tmp/.X11-unix/X$n ]]; then export DISPLAY=":$n"; break; fi
  xvfb=""
done
[[ -n "$xvfb" ]] || { echo "e2e: no free X display"; exit 1; }
openbox >/dev/null 2>&1 &
wm=$!
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' || { echo "e2e: the window manager did not start"; exit 1; }

rm -rf "$out"
game_setup "$exe" "$assets" "$levels" "$out"
game_start ALDER_QUALITY_FIXED_TIMESTEP=
sleep 1.5

# Client rectangle of the game window: "x y w h".
geometry() {
  xwininfo -id "$win" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
    /^ +Width:/ { w = $2 } /^ +Height:/ { h = $2 } END { print x, y, w, h }'
}
# Waits until the window's width is $1 (or is not $1 when $2 is "not").
wait_width() {
  local g
  for _ in $(seq 100); do
    g=$(geometry)
    read -r _ _ gw _ <<<"$g"
    if [[ ${2:-} == not ]]; then [[ $gw != "$1" ]] && return 0; else [[ $gw == "$1" ]] && return 0; fi
    sleep 0.1
  done
  fail "the window did not reach width ${2:-} $1 (now $g)"
}
# The manager may hand the keyboard elsewhere after a change of mode: give it back.
focus() { xdotool windowactivate --sync "$win" >/dev/null 2>&1 || xdotool windowfocus "$win"; sleep 0.3; }
alive() { kill -0 "$pid" 2>/dev/null || fail "the game ended: $1"; }
count() { "$check" count "$out/$1.png" "${@:2}"; }

# --- the atlas's colours on a real frame: the player and the walker over the start ---
sleep 1
focus
key Return  # level select
key Return  # level 1
sleep 1
shot colours
"$check" colours "$atlas" "$out/colours.png" 0,64 128,0 >"$out/colours.txt" || { cat "$out/colours.txt"; fail "atlas colours"; }
key Escape
key q       # quit to the title

# --- ten fullscreen round trips leave the window where it was ---
first=$(geometry)
read -r _ _ w0 _ <<<"$first"
for i in $(seq 10); do
  key F11
  wait_width 1280
  key F11
  wait_width 1280 not
done
sleep 0.5
last=$(geometry)
[[ "$last" == "$first" ]] || fail "after ten fullscreen round trips the window is at $last, not $first"
echo "e2e: ten round trips: $first"

# --- after F11, or a move of the window, and no mouse motion, Enter starts the highlighted level ---
# List row i of a client w x h spans y from floor((100 + 40 i) s) - floor(4 s), floor(36 s) high,
# and x from floor(80 s) over w - floor(160 s), with s = min(w, h) / 600. Prints the row or -1.
row_at() {
  awk -v px="$1" -v py="$2" -v w="$3" -v h="$4" 'BEGIN { s = (w < h ? w : h) / 600; r = -1
    for (i = 0; i < 3; i++) { top = int((100 + 40 * i) * s) - int(4 * s)
      if (py >= top && py < top + int(36 * s) && px >= int(80 * s) && px < int(80 * s) + w - int(160 * s)) r = i }
    print r }'
}
# The highlighted row of a level-select screenshot: the one with the most text in its colour.
lit_row() {
  local lit=-1 most=0 i top n
  for i in 0 1 2; do
    top=$(awk -v i=$i -v w="$2" -v h="$3" 'BEGIN { s = (w < h ? w : h) / 600; print int((100 + 40 * i) * s) - int(4 * s) }')
    n=$(count "$1" 255 255 168 0 "$top" "$2" 40)
    if (( n > most )); then most=$n lit=$i; fi
  done
  echo "$lit"
}
# Which of the three test levels a play screenshot shows, by its ground: grass, stone or crates.
level_shown() {
  local grass stone crate
  grass=$(count "$1" 92 184 68) stone=$(count "$1" 140 140 160) crate=$(count "$1" 182 120 64)
  awk -v g="$grass" -v s="$stone" -v c="$crate" 'BEGIN { print (g > s && g > c) ? 0 : (s > c ? 1 : 2) }'
}
# With the level select up, the pointer left alone: the lit row is the one under the pointer
# (level 1 when none), and Enter starts it. $1 names the case; $2 the row an old position gives.
enter_starts_lit_row() {
  local gx gy gw gh X Y real want lit started
  read -r gx gy gw gh <<<"$(geometry)"
  eval "$(xdotool getmouselocation --shell)"
  real=$(row_at $((X - gx)) $((Y - gy)) "$gw" "$gh")
  want=$(( real < 0 ? 0 : real ))
  shot "select_$1"
  lit=$(lit_row "select_$1" "$gw" "$gh")
  echo "e2e: $1: pointer over row $real (its old position: row $2), row $lit lit"
  [[ $lit == "$want" ]] || fail "$1: row $lit is highlighted, the pointer is over row $real"
  key Return
  sleep 1
  shot "started_$1"
  started=$(level_shown "started_$1")
  [[ $started == "$want" ]] || fail "$1: level $((started + 1)) started, row $want was highlighted"
  key Escape
  key q
}

focus
key Return  # level select
read -r x0 y0 w0 _ <<<"$(geometry)"
# Right of the window, where row 1 of the fullscreen list will be: the window comes under a
# pointer that does not move (a pointer inside it would be put back at its client position).
ax=$((x0 + w0 + 20)) ay=$(awk 'BEGIN { s = 1024 / 600; print int(140 * s) - int(4 * s) + int(18 * s) }')
xdotool mousemove "$ax" "$ay"
sleep 0.5
key F11
wait_width 1280
sleep 0.5
enter_starts_lit_row fullscreen "$(row_at $((ax - x0)) $((ay - y0)) 1280 1024)"
key F11
wait_width 1280 not
sleep 0.5

# A window moved under a pointer that stays put gets no motion from the window system.
focus
key Return  # level select
read -r x0 y0 _ _ <<<"$(geometry)"
xdotool mousemove $((x0 + 400)) $((y0 + 110))  # over row 0
sleep 0.5
xdotool windowmove "$win" "$x0" $((y0 - 60))
sleep 1
enter_starts_lit_row moved 0

# --- bad input: resizes to 1 x 1 and back during play ---
focus
xdotool mousemove 0 0  # off the window: the keys choose level 1
key Return  # level select
key Return  # level 1
for size in "1 1" "800 600" "1 1" "640 480" "800 600"; do
  xdotool windowsize "$win" $size
  sleep 0.6
  alive "after a resize to $size"
done
shot after_resizes

# --- a paused play field resized from 1280 x 720 to 640 x 480 keeps its ground on screen ---
xdotool windowsize "$win" 1280 720
sleep 1
key Escape  # pause
xdotool windowsize "$win" 640 480
wait_width 640
sleep 0.6
shot paused_resized
# The grass under the pause screen's dimming (92 184 68 behind black at 150/255).
grass=$(count paused_resized 59 123 43 0 240 640 240)
(( grass > 1000 )) || fail "after a resize while paused the ground is off screen ($grass grass pixels)"
key Escape  # resume
key Escape
key q

# --- F11 during a level load ---
focus
key Return  # level select
xdotool keydown Return F11
sleep 0.12
xdotool keyup Return F11
sleep 1
alive "after F11 with a level start"
key F11
wait_width 1280 not
key Escape
key q

# --- level files replaced while the game runs ---
sed 's/^s:2,9$/s:20,9/' "$levels/level1.txt" >"$work/assets/levels/level1.txt"
printf 'w:100000\nh:100000\ns:1,1\n' >"$work/assets/levels/level2.txt"
: >"$work/assets/levels/level3.txt"
for row in 0 1 2; do
  focus
  key Return  # level select
  for _ in $(seq $row); do key Down; done
  key Return
  sleep 2.5
  alive "playing a replaced level file (row $row)"
  shot "replaced_$row"
  key Escape
  key q
done
grep -q "level grid not built" "$log" || fail "the level too large to build was not reported"

# --- F11 once the window manager has gone: one line says why fullscreen may not work ---
wm_line="fullscreen needs a window manager"
(( $(grep -c "$wm_line" "$log") == 0 )) || fail "F11 under a window manager that offers fullscreen said it has none"
kill "$wm"
wait "$wm" 2>/dev/null || true
wm=""
sleep 0.5
xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win"
key F11
alive "after F11 with no window manager"
(( $(grep -c "$wm_line" "$log") == 1 )) || fail "F11 with no window manager did not say so in one line"
key F11
alive "after leaving fullscreen with no window manager"

game_close "$xclose"
echo "e2e: colours, fullscreen round trips, the pointer after F11, resizes, F11 during a load, replaced level files, F11 with no manager"
