# Shared helpers for the scripts that run the real game under X. Source it, then call
# game_setup <exe> <assets> <levels> <out> and game_start [VAR=value ...].
# Needs DISPLAY; leaves no game process behind (trap on EXIT).

work="" pid="" win="" t0=""
out=${out:-}
log=""      # stderr of the game process in hand
started=()  # every game process started here

game_cleanup() {
  local p
  for p in "${started[@]}"; do
    if kill -0 "$p" 2>/dev/null; then kill -9 "$p" 2>/dev/null || true; fi
  done
  if [[ -n "$work" ]]; then rm -rf "$work"; fi
}
trap game_cleanup EXIT

fail() {
  echo "e2e: $*"
  if [[ -n "$log" && -f "$log" ]]; then echo "--- $log ---"; grep -v XDG_RUNTIME_DIR "$log" | tail -20 || true; fi
  exit 1
}

need_tools() {
  if [[ -z "${DISPLAY:-}" ]]; then echo "e2e: no X display"; exit 1; fi
  local tool
  for tool in "$@"; do command -v "$tool" >/dev/null || { echo "e2e: $tool is missing"; exit 1; }; done
}

# Copies the game and its assets into a fresh folder; the test levels replace the shipped ones.
game_setup() {
  local exe=$1 assets=$2 levels=$3
  out=$4
  work=$(mktemp -d)
  cp "$exe" "$work/alder_jump"
  cp -r "$assets" "$work/assets"
  if [[ -n "$levels" ]]; then
    rm -rf "$work/assets/levels"
    cp -r "$levels" "$work/assets/levels"
  fi
  mkdir -p "$out"
}

# Starts the game in folder $1 (holding alder_jump and assets) with the given extra environment;
# its output goes to $out/$2.stdout.txt and $out/$2.stderr.txt. Sets pid.
game_launch() {
  local dir=$1 name=$2
  shift 2
  rm -f "$dir"/screenshot_*.png
  (cd "$dir" && exec env ALDER_QUALITY_FIXED_TIMESTEP=0.0166667 SDL_AUDIODRIVER=disk \
     SDL_DISKAUDIOFILE="$dir/audio.raw" LANG=en_US.UTF-8 LC_ALL= LC_MESSAGES= "$@" \
     ./alder_jump >"$out/$name.stdout.txt" 2>"$out/$name.stderr.txt") &
  pid=$!
  log="$out/$name.stderr.txt"
  started+=("$pid")
}

# Waits for the window of $pid, gives it the keyboard and moves the pointer away. Sets win.
game_window() {
  win=""
  for _ in $(seq 300); do
    win=$(xdotool search --all --onlyvisible --pid "$pid" --name "^Alder Jump$" 2>/dev/null | head -1) || true
    [[ -n "$win" ]] && break
    kill -0 "$pid" 2>/dev/null || { wait "$pid" || fail "the game ended with status $? before its window appeared"; }
    sleep 0.2
  done
  [[ -n "$win" ]] || fail "the game window did not appear"
  xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win"
  # Keep the pointer off the window so that hovering selects no menu entry.
  xdotool mousemove 0 0
}

# One game in $work, logging to $out/game.*.txt.
game_start() {
  game_launch "$work" game "$@"
  t0=$(date +%s.%N)
  game_window
}

# Seconds since game_start.
elapsed() { awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }'; }

# Presses F12 and moves the screenshot the game writes (in folder $2, default $work) to $out/<name>.png.
shot() {
  local name=$1 file="" size=-1 now
  local dir=${2:-$work}
  rm -f "$dir"/screenshot_*.png
  xdotool key F12
  for _ in $(seq 100); do
    file=$(ls "$dir"/screenshot_*.png 2>/dev/null | head -1 || true)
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

# Returns once the game has drawn a frame that started after this call: the game takes an F12
# screenshot at the end of the frame that read the request. The picture is removed.
frame_sync() {
  local file="" i
  rm -f "$work"/screenshot_*.png
  xdotool key F12
  for i in $(seq 600); do
    file=$(ls "$work"/screenshot_*.png 2>/dev/null | head -1 || true)
    [[ -n "$file" && -s "$file" ]] && break
    kill -0 "$pid" 2>/dev/null || fail "the game exited while a frame was awaited"
    sleep 0.05
  done
  [[ -n "$file" ]] || fail "the game drew no frame within 30 s"
  sleep 0.1  # the writer may still be finishing the file
  rm -f "$work"/screenshot_*.png
}

# Holds a key until a frame has read it: the game reads held keys at frame start, so a press and
# release inside one frame would not be seen, and on a loaded machine a frame can take longer than
# any fixed hold.
key() { xdotool keydown "$1"; sleep 0.12; frame_sync; xdotool keyup "$1"; sleep 0.4; }

# Closes the window like a window manager would and checks that the process ends cleanly.
game_close() {
  local xclose=$1 status=0
  "$xclose" "$win"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then fail "the game did not exit after its window was closed"; fi
  wait "$pid" || status=$?
  pid=""
  [[ $status -eq 0 ]] || fail "the game exited with status $status"
  if grep -q "PANIC" "$out"/*stderr.txt; then fail "a game panicked"; fi
}
