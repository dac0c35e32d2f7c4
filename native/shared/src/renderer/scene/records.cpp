/*
 * Describes the 96-byte scene vertex in three forms that have to agree: a vertex-buffer layout, a
 * CPU decoder over 24 words, and WGSL text that does the same decode on the GPU. A word index in
 * either decoder is a byte offset of the layout divided by four, so moving a field means changing
 * all three together. A second layout adds the secondary texture coordinate from its own buffer,
 * and a small helper applies a column-major matrix to a point.
 */
#include "engine/renderer/scene/records.hpp"

#include <cstring>

namespace alder {

gpu::VertexBufferLayout vertex3d_buffer_layout() {
    using F = gpu::VertexFormat;
    return {.array_stride = kVertex3DStride,
            .step_mode = gpu::VertexStepMode::Vertex,
            .attributes = {{F::Float32x3, 0, 0},
                           {F::Float32x3, 12, 1},
                           {F::Float32x4, 24, 2},
                           {F::Float32x2, 40, 3},
                           {F::Float32x4, 48, 4},
                           {F::Float32x4, 64, 5},
                           {F::Float32x4, 80, 6}}};
}

gpu::VertexBufferLayout secondary_uv_buffer_layout() {
    return {.array_stride = kSecondaryUvStride,
            .step_mode = gpu::VertexStepMode::Vertex,
            .attributes = {{gpu::VertexFormat::Float32x2, 0, 7}}};
}

namespace {
// Copies the bits instead of converting the value, like WGSL bitcast; memcpy avoids the undefined
// behaviour of reading through a cast pointer.
float word_f32(uint32_t w) {
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}
}  // namespace

DecodedVertex3D decode_vertex3d_words(const std::array<uint32_t, kVertex3DWords>& w) {
    // Lanes: words_k = w[4k .. 4k+3].
    DecodedVertex3D v{};
    // Fields may straddle the groups of four: the normal takes words 3, 4 and 5, which the shader
    // reads as words_0.w, words_1.x and words_1.y.
    const int position[3] = {0, 1, 2}, normal[3] = {3, 4, 5}, color[4] = {6, 7, 8, 9}, uv[2] = {10, 11};
    for (int i = 0; i < 3; ++i) v.position[i] = word_f32(w[position[i]]);
    for (int i = 0; i < 3; ++i) v.normal[i] = word_f32(w[normal[i]]);
    for (int i = 0; i < 4; ++i) v.color[i] = word_f32(w[color[i]]);
    for (int i = 0; i < 2; ++i) v.uv[i] = word_f32(w[uv[i]]);
    for (int i = 0; i < 4; ++i) {
        v.joints[i] = word_f32(w[12 + i]);
        v.weights[i] = word_f32(w[16 + i]);
        v.tangent[i] = word_f32(w[20 + i]);
    }
    return v;
}

std::string_view packed_vertex3d_wgsl() {
    return R"(const ALDER_VERTEX3D_WORDS: u32 = 24u;
struct AlderPackedVertex3D {
    words_0: vec4<u32>,
    words_1: vec4<u32>,
    words_2: vec4<u32>,
    words_3: vec4<u32>,
    words_4: vec4<u32>,
    words_5: vec4<u32>,
}
struct AlderVertex3D {
    position: vec3<f32>,
    normal: vec3<f32>,
    color: vec4<f32>,
    uv: vec2<f32>,
    joints: vec4<f32>,
    weights: vec4<f32>,
    tangent: vec4<f32>,
}
fn alder_decode_vertex3d(p: AlderPackedVertex3D) -> AlderVertex3D {
    var v: AlderVertex3D;
    v.position = bitcast<vec3<f32>>(p.words_0.xyz);
    v.normal = bitcast<vec3<f32>>(vec3<u32>(p.words_0.w, p.words_1.x, p.words_1.y));
    v.color = bitcast<vec4<f32>>(vec4<u32>(p.words_1.z, p.words_1.w, p.words_2.x, p.words_2.y));
    v.uv = bitcast<vec2<f32>>(p.words_2.zw);
    v.joints = bitcast<vec4<f32>>(p.words_3);
    v.weights = bitcast<vec4<f32>>(p.words_4);
    v.tangent = bitcast<vec4<f32>>(p.words_5);
    return v;
}
)";
}

// The point has an implied w of 1, so the translation column m[12..15] is added unscaled. There is
// no divide by w.
std::array<float, 4> mat4_transform_point(const Mat4f& m, float x, float y, float z) {
    std::array<float, 4> r{};
    for (int row = 0; row < 4; ++row) r[row] = m[row] * x + m[4 + row] * y + m[8 + row] * z + m[12 + row];
    return r;
}

}  // namespace alder
