#!/usr/bin/env bash
# Fails when a file includes a header of a layer above its own, or a platform library's header
# outside the platform layers. Usage: scripts/check_includes.sh [tree root]
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

git ls-files -co --exclude-standard -- native src game/src | grep -E '\.(c|cc|cpp|h|hpp|inc)$' |
  xargs -d '\n' -r grep -nHE '^[[:space:]]*#[[:space:]]*include' |
  awk '
# The include prefixes a folder may use, most specific folder first. Inside the engine the
# renderer families may use each other; everything else points down only.
function allowed_for(f,    fam, low) {
  fam = "engine/renderer/core/ engine/renderer/textures/ engine/renderer/draw2d/ engine/renderer/graph/"
  low = "engine/core/ engine/text/ engine/audio/ base/ platform/"
  if (f ~ /^native\/base\//) return "base/"
  if (f ~ /^native\/platform\/gpu\/wgsl\//) return "base/ platform/gpu/wgsl/"
  if (f ~ /^native\/platform\//) return "base/ platform/"
  if (f ~ /^native\/shared\/src\/core\//) return "engine/core/ base/ platform/"
  if (f ~ /^native\/shared\/src\/text\//) return "engine/text/ engine/core/ base/ platform/"
  if (f ~ /^native\/shared\/src\/audio\//) return "engine/audio/ engine/core/ base/ platform/"
  if (f ~ /^native\/shared\/src\/renderer\/graph\//) return "engine/renderer/graph/ base/ platform/gpu/"
  if (f ~ /^native\/shared\/src\/renderer\/textures\//) return "engine/renderer/textures/ engine/renderer/graph/ " low
  if (f ~ /^native\/shared\/src\/renderer\/draw2d\//)
    return "engine/renderer/draw2d/ engine/renderer/textures/ engine/renderer/graph/ " low
  if (f ~ /^native\/shared\/src\/renderer\/core\//) return fam " " low
  if (f ~ /^native\/shared\/src\/renderer\//) return "engine/renderer/ engine/virtual_geometry/ " low
  if (f ~ /^native\/shared\/src\/virtual_geometry\//) return "engine/virtual_geometry/ engine/renderer/ " low
  if (f ~ /^native\/shared\/src\/engine\//) return "engine/ base/ platform/ alder/alder_jolt.h"
  if (f ~ /^native\/alder_jolt\//) return "alder/alder_jolt.h base/"
  if (f ~ /^native\/desktop\//) return "alder/ engine/ base/ platform/"
  if (f ~ /^src\//) return "alder/ base/"
  if (f ~ /^game\/src\//) return "alder/ base/"
  return ""
}
BEGIN {
  # Prefixes that name a layer root; an include starting with none of them is local to its folder
  # (or a system header) and is not checked here.
  layer_prefix = "^(base|platform|engine|alder)/"
  # Headers of the libraries that only the platform layers may include.
  platform_libs = "^(SDL2?/|SDL[._]|vulkan/|ft2build\\.h|freetype/|stb_|stb/|openssl/|glslang/|spirv-tools/)"
  # Bullet headers, which only the physics bridge may include.
  bullet_libs = "^(BulletCollision/|BulletDynamics/|BulletSoftBody/|LinearMath/|Bullet3[A-Za-z]*/|btBullet)"
  status = 0
}
{
  # file:line:text
  file = $0; sub(/:.*/, "", file)
  rest = substr($0, length(file) + 2)
  num = rest; sub(/:.*/, "", num)
  line = substr(rest, length(num) + 2)
  if (!match(line, /^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^">]+[">]/)) next
  inc = substr(line, RSTART, RLENGTH)
  sub(/^[^<"]*[<"]/, "", inc)
  sub(/[">]$/, "", inc)
  if (file != current) { current = file; allowed = allowed_for(file) }
  if (inc ~ bullet_libs && file !~ /^native\/alder_jolt\//) {
    print file ":" num ": includes " inc ", a Bullet header, outside the physics bridge"; status = 1; next
  }
  if (inc ~ platform_libs && file !~ /^native\/platform\//) {
    print file ":" num ": includes " inc ", a platform library'"'"'s header, above the platform layers"; status = 1; next
  }
  if (inc !~ layer_prefix) next
  n = split(allowed, prefixes, " ")
  ok = 0
  for (i = 1; i <= n; i++) if (substr(inc, 1, length(prefixes[i])) == prefixes[i]) { ok = 1; break }
  if (!ok) {
    print file ":" num ": includes " inc ", above its layer (allowed: " (allowed == "" ? "none" : allowed) ")"
    status = 1
  }
}
END {
  if (status) print "check_includes: upward includes found"
  else print "check_includes: every include points down"
  exit status
}'
