#!/usr/bin/env bash
# Fails when a file includes a header of a layer above its own, or a platform library's header
# outside the platform layers. Usage: scripts/check_includes.sh [tree root]
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

# The include prefixes a folder may use, most specific folder first. Inside the engine the
# renderer families may use each other; everything else points down only.
allowed_for() {
  local f="$1"
  local fam="engine/renderer/core/ engine/renderer/textures/ engine/renderer/draw2d/ engine/renderer/graph/"
  local low="engine/core/ engine/text/ engine/audio/ base/ platform/"
  case "$f" in
    native/base/*) echo "base/" ;;
    native/platform/gpu/wgsl/*) echo "base/ platform/gpu/wgsl/" ;;
    native/platform/*) echo "base/ platform/" ;;
    native/shared/src/core/*) echo "engine/core/ base/ platform/" ;;
    native/shared/src/text/*) echo "engine/text/ engine/core/ base/ platform/" ;;
    native/shared/src/audio/*) echo "engine/audio/ engine/core/ base/ platform/" ;;
    native/shared/src/renderer/graph/*) echo "engine/renderer/graph/ base/ platform/gpu/" ;;
    native/shared/src/renderer/textures/*) echo "engine/renderer/textures/ engine/renderer/graph/ $low" ;;
    native/shared/src/renderer/draw2d/*) echo "engine/renderer/draw2d/ engine/renderer/textures/ engine/renderer/graph/ $low" ;;
    native/shared/src/renderer/core/*) echo "$fam $low" ;;
    native/shared/src/renderer/*) echo "engine/renderer/ engine/virtual_geometry/ $low" ;;
    native/shared/src/virtual_geometry/*) echo "engine/virtual_geometry/ engine/renderer/ $low" ;;
    native/shared/src/engine/*) echo "engine/ base/ platform/ alder/alder_jolt.h" ;;
    native/alder_jolt/*) echo "alder/alder_jolt.h base/" ;;
    native/desktop/*) echo "alder/ engine/ base/ platform/" ;;
    src/*) echo "alder/ base/" ;;
    game/src/*) echo "alder/ base/" ;;
    *) echo "" ;;
  esac
}

# Prefixes that name a layer's root; an include starting with none of them is local to its folder
# (or a system header) and is not checked here.
layer_prefix='^(base|platform|engine|alder)/'
# Headers of the libraries that only the platform layers may include.
platform_libs='^(SDL2?/|SDL[._]|vulkan/|ft2build\.h|freetype/|stb_|stb/|openssl/|glslang/|spirv-tools/)'
# Bullet's headers, which only the physics bridge may include.
bullet_libs='^(BulletCollision/|BulletDynamics/|BulletSoftBody/|LinearMath/|Bullet3[A-Za-z]*/|btBullet)'

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]+)[">]'
status=0
current="" allowed=""
while IFS= read -r hit; do
  file="${hit%%:*}"
  rest="${hit#*:}"
  num="${rest%%:*}"
  line="${rest#*:}"
  [[ "$line" =~ $include_re ]] || continue
  inc="${BASH_REMATCH[1]}"
  if [[ "$file" != "$current" ]]; then
    current="$file"
    allowed="$(allowed_for "$file")"
  fi
  if [[ "$inc" =~ $bullet_libs && "$file" != native/alder_jolt/* ]]; then
    echo "$file:$num: includes $inc, a Bullet header, outside the physics bridge"
    status=1
    continue
  fi
  if [[ "$inc" =~ $platform_libs && "$file" != native/platform/* ]]; then
    echo "$file:$num: includes $inc, a platform library's header, above the platform layers"
    status=1
    continue
  fi
  [[ "$inc" =~ $layer_prefix ]] || continue
  ok=0
  for p in $allowed; do
    if [[ "$inc" == "$p"* ]]; then ok=1; break; fi
  done
  if ((!ok)); then
    echo "$file:$num: includes $inc, above its layer (allowed: ${allowed:-none})"
    status=1
  fi
done < <(git ls-files -co --exclude-standard -- native src game/src | grep -E '\.(c|cc|cpp|h|hpp|inc)$' |
         xargs -d '\n' grep -nHE '^[[:space:]]*#[[:space:]]*include' || true)

if ((status)); then
  echo "check_includes: upward includes found"
else
  echo "check_includes: every include points down"
fi
exit "$status"
