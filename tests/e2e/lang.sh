#!/usr/bin/env bash
# Starts the game once per language (all at once, each in its own folder) and checks that the
# title screen shows its texts in that language with no missing-glyph boxes. A run with a
# Japanese font that lacks Japanese must fail the same check.
set -euo pipefail
exe=$1 assets=$2 xclose=$3 check=$4 out=$5

source "$(dirname "$0")/lib.sh"
need_tools xdotool
rm -rf "$out"
game_setup "$exe" "$assets" "" "$out"

# name and locale environment; the locale comes from LC_ALL, then LC_MESSAGES, then LANG.
runs=(
  "en LANG=en_US.UTF-8"
  "de LANG=de_DE.UTF-8"
  "fr LANG=fr_FR.UTF-8"
  "vi LANG=vi_VN.UTF-8"
  "ja LANG=ja_JP.UTF-8"
  "th LANG=th_TH.UTF-8"
  "ko LC_ALL=ko_KR.UTF-8"
  "zh LC_MESSAGES=zh_CN.UTF-8"
  "ja_wrong_font LANG=ja_JP.UTF-8"
)
pids=() wins=()
for run in "${runs[@]}"; do
  read -r name env <<<"$run"
  mkdir "$work/$name"
  ln "$work/alder_jump" "$work/$name/alder_jump"
  cp -al "$work/assets" "$work/$name/assets"
  if [[ $name == ja_wrong_font ]]; then
    rm "$work/$name/assets/fonts/alder_ja.ttf"
    cp "$work/assets/fonts/alder_th.ttf" "$work/$name/assets/fonts/alder_ja.ttf"
  fi
  game_launch "$work/$name" "$name" "$env"
  pids+=("$pid")
done
for i in "${!runs[@]}"; do
  read -r name _ <<<"${runs[$i]}"
  pid=${pids[$i]} log="$out/$name.stderr.txt"
  game_window
  wins+=("$win")
done
sleep 2
for i in "${!runs[@]}"; do
  read -r name _ <<<"${runs[$i]}"
  pid=${pids[$i]} win=${wins[$i]} log="$out/$name.stderr.txt"
  xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win"
  shot "$name" "$work/$name"
done
for i in "${!runs[@]}"; do
  read -r name _ <<<"${runs[$i]}"
  pid=${pids[$i]} win=${wins[$i]} log="$out/$name.stderr.txt"
  game_close "$xclose"
done

for run in "${runs[@]}"; do
  read -r name _ <<<"$run"
  [[ $name == en ]] && continue
  if result=$("$check" title "$out/en.png" "$out/$name.png"); then
    [[ $name == ja_wrong_font ]] && fail "$name: the check passed with a font lacking the glyphs: $result"
  else
    [[ $name == ja_wrong_font ]] || fail "$name: $result"
  fi
  echo "$name: $(tail -1 <<<"$result")"
done
echo "e2e: every language shows its own title texts, and missing glyphs are caught"
