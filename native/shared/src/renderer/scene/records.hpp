// The scene vertex, the per-draw uniform block and the small matrix helpers the scene uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/renderer/core/matrix_bounds.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

using Mat4f = Mat4;  // column-major; mat4_identity and mat4_mul come with it

struct Vertex3D {
    float position[3];
    float normal[3];
    float color[4];
    float uv[2];
    float joints[4];
    float weights[4];
    float tangent[4];
};
static_assert(sizeof(Vertex3D) == 96);
static_assert(offsetof(Vertex3D, position) == 0);
static_assert(offsetof(Vertex3D, normal) == 12);
static_assert(offsetof(Vertex3D, color) == 24);
static_assert(offsetof(Vertex3D, uv) == 40);
static_assert(offsetof(Vertex3D, joints) == 48);
static_assert(offsetof(Vertex3D, weights) == 64);
static_assert(offsetof(Vertex3D, tangent) == 80);

inline constexpr uint64_t kVertex3DStride = 96;
inline constexpr uint64_t kSecondaryUvStride = 8;
inline constexpr uint32_t kVertex3DWords = 24;  // ALDER_VERTEX3D_WORDS

struct Uniforms3D {
    float mvp[16];
    float model[16];
    float prev_mvp[16];
    float model_tint[4];
    float misc[4];
};
static_assert(sizeof(Uniforms3D) == 224);
static_assert(offsetof(Uniforms3D, mvp) == 0);
static_assert(offsetof(Uniforms3D, model) == 64);
static_assert(offsetof(Uniforms3D, prev_mvp) == 128);
static_assert(offsetof(Uniforms3D, model_tint) == 192);
static_assert(offsetof(Uniforms3D, misc) == 208);

inline constexpr uint64_t kUniformSlotBytes = 256;

// Vertex buffer 0 (stride 96, seven attributes at locations 0-6).
gpu::VertexBufferLayout vertex3d_buffer_layout();
// Vertex buffer 1: the secondary texture coordinate at location 7.
gpu::VertexBufferLayout secondary_uv_buffer_layout();

// The decoded vertex of the packed storage view: 24 words read back as the seven fields.
struct DecodedVertex3D {
    float position[3];
    float normal[3];
    float color[4];
    float uv[2];
    float joints[4];
    float weights[4];
    float tangent[4];
};
// CPU mirror of alder_decode_vertex3d over six groups of four words.
DecodedVertex3D decode_vertex3d_words(const std::array<uint32_t, kVertex3DWords>& words);
// WGSL of AlderPackedVertex3D, AlderVertex3D and alder_decode_vertex3d.
std::string_view packed_vertex3d_wgsl();

// Clip-space (x, y, z, w) of a point under a column-major matrix.
std::array<float, 4> mat4_transform_point(const Mat4f& m, float x, float y, float z);

// 64-bit FNV-1a.
inline constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;
inline uint64_t fnv1a(uint64_t h, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
    return h;
}

inline uint32_t saturating_inc(uint32_t v) { return v == 0xFFFFFFFFu ? v : v + 1; }

}  // namespace alder
