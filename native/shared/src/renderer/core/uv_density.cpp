/*
 * Walks an index list three entries at a time, pulls position and texture coordinate out of the
 * packed vertex bytes, and adds up triangle areas in object space and in UV space. The square root
 * of the ratio of the two sums is the result, so large triangles weigh more than small ones.
 */
#include "engine/renderer/core/uv_density.hpp"

#include <cmath>
#include <cstring>

namespace alder {

namespace {
struct Corner {
    float p[3];
    float u, v;
};
Corner corner_at(const uint8_t* base, uint32_t index) {
    // Widening before the multiply keeps the byte offset from wrapping at 32 bits.
    const uint8_t* rec = base + size_t(index) * kVertex3DBytes;
    Corner c;
    std::memcpy(c.p, rec, sizeof c.p);
    std::memcpy(&c.u, rec + kVertex3DUvOffset, sizeof(float));
    std::memcpy(&c.v, rec + kVertex3DUvOffset + sizeof(float), sizeof(float));
    return c;
}
}  // namespace

float mesh_uv_density(std::span<const uint8_t> vertices, std::span<const uint32_t> indices) {
    const size_t vertex_count = vertices.size() / kVertex3DBytes;
    double object_sum = 0.0;
    double uv_sum = 0.0;
    for (size_t t = 0; t + 3 <= indices.size(); t += 3) {
        const uint32_t ia = indices[t], ib = indices[t + 1], ic = indices[t + 2];
        if (ia >= vertex_count || ib >= vertex_count || ic >= vertex_count) continue;
        const Corner a = corner_at(vertices.data(), ia);
        const Corner b = corner_at(vertices.data(), ib);
        const Corner c = corner_at(vertices.data(), ic);
        const float e1[3] = {b.p[0] - a.p[0], b.p[1] - a.p[1], b.p[2] - a.p[2]};
        const float e2[3] = {c.p[0] - a.p[0], c.p[1] - a.p[1], c.p[2] - a.p[2]};
        const float cx = e1[1] * e2[2] - e1[2] * e2[1];
        const float cy = e1[2] * e2[0] - e1[0] * e2[2];
        const float cz = e1[0] * e2[1] - e1[1] * e2[0];
        // Both terms are twice the triangle's area, so the factor 2 cancels in the final ratio.
        const float object_term = std::sqrt(cx * cx + cy * cy + cz * cz);
        const float uv_term = std::fabs((b.u - a.u) * (c.v - a.v) - (b.v - a.v) * (c.u - a.u));
        object_sum += double(object_term);
        uv_sum += double(uv_term);
    }
    // The negated comparisons also send NaN sums to 0.
    if (!(uv_sum > 0.0) || !(object_sum > 0.0)) return 0.0f;
    // A right triangle with object legs of 2 and UV legs of 1 gives sqrt(1 / 4) = 0.5.
    return float(std::sqrt(uv_sum / object_sum));
}

}  // namespace alder
