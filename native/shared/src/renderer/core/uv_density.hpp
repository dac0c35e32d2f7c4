// Texture-space density of a mesh: UV units per object-space length unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace alder {

// Bytes per packed 3D vertex: position (3 x f32) at 0, texture coordinate (u, v) at 40.
inline constexpr size_t kVertex3DBytes = 96;
inline constexpr size_t kVertex3DUvOffset = 40;

// sqrt(total UV area / total object area) over whole triangles; triangles with an index past
// the last vertex are skipped; 0 without UV or object area. `vertices` holds packed vertices.
float mesh_uv_density(std::span<const uint8_t> vertices, std::span<const uint32_t> indices);

}  // namespace alder
