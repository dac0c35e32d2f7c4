#!/usr/bin/env bash
# The include check on a small tree: passes when every include points down, fails on each kind of
# upward include. Usage: include_check_test.sh <check script> <work folder>
set -euo pipefail
check="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# Every tree is a folder of one git repository (the check lists files with git, relative to the
# folder it is given); the trees are written first and checked once all are added.
git -C "$work" init -q
expected=()

tree() {  # tree <name> <file> <include>...: a tree of one file with the given includes
  local dir="$work/$1" file="$2"
  shift 2
  mkdir -p "$dir/$(dirname "$file")"
  : >"$dir/$file"
  for inc in "$@"; do echo "#include $inc" >>"$dir/$file"; done
}

expect() {  # expect <pass|fail> <name>
  expected+=("$1:$2")
}

tree down native/shared/src/renderer/core/mod.hpp '"engine/renderer/textures/texture_store.hpp"' \
  '"engine/core/switches.hpp"' '"platform/gpu/gpu.hpp"' '"base/stop.hpp"' '<vector>' '"local.hpp"'
expect pass down
tree game game/src/level.cpp '<alder/natives.h>' '"base/numeric.hpp"' '"core/index.hpp"'
expect pass game

tree family_into_core native/shared/src/renderer/textures/texture_store.cpp '"engine/renderer/core/mod.hpp"'
expect fail family_into_core
tree base_into_platform native/base/numeric.hpp '"platform/os/os.hpp"'
expect fail base_into_platform
tree translator_into_engine native/platform/gpu/wgsl/lexer.cpp '"engine/core/switches.hpp"'
expect fail translator_into_engine
tree translator_into_gpu native/platform/gpu/wgsl/lexer.cpp '"platform/gpu/gpu.hpp"'
expect fail translator_into_gpu
tree game_into_engine game/src/level.cpp '"engine/core/handles.hpp"'
expect fail game_into_engine
tree sdl_in_engine native/shared/src/core/input.cpp '<SDL2/SDL.h>'
expect fail sdl_in_engine
tree vulkan_in_renderer native/shared/src/renderer/frame/frame_2d.cpp '<vulkan/vulkan.h>'
expect fail vulkan_in_renderer
tree bridge native/alder_jolt/world.cpp '<BulletCollision/CollisionDispatch/btCollisionDispatcher.h>' \
  '"alder/alder_jolt.h"' '"base/stop.hpp"' '"internal.hpp"'
expect pass bridge
tree engine_uses_bridge native/shared/src/engine/physics_state.hpp '"alder/alder_jolt.h"'
expect pass engine_uses_bridge
tree engine_into_natives native/shared/src/engine/physics_state.hpp '"alder/natives.h"'
expect fail engine_into_natives
tree bullet_in_engine native/shared/src/engine/physics_state.cpp '<LinearMath/btScalar.h>'
expect fail bullet_in_engine
tree bridge_into_engine native/alder_jolt/world.cpp '"engine/core/handles.hpp"'
expect fail bridge_into_engine
git -C "$work" add -A
for e in "${expected[@]}"; do
  want="${e%%:*}" name="${e#*:}" got=pass
  "$check" "$work/$name" >"$work/$name.out" 2>&1 || got=fail
  if [[ "$got" != "$want" ]]; then
    echo "tree $name: expected $want, got $got"
    cat "$work/$name.out"
    exit 1
  fi
done
echo "include check: all ${#expected[@]} trees as expected"
