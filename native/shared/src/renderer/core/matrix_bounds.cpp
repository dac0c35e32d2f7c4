/*
 * Provides the matrix arithmetic for column-major 4 x 4 transforms, a box transform built on the
 * same layout, and a checked wrapper around the PNG encoder. The functions share no state and
 * return new values, so results can be assigned over their inputs. Degenerate input gets a defined
 * answer instead of an error: a near-singular matrix inverts to the identity, an empty box stays
 * as it is, and pixel data that is too short gives no image.
 */
#include "engine/renderer/core/matrix_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/image/image.hpp"

namespace alder {

Mat4 mat4_identity() {
    Mat4 m{};
    m[0] = m[5] = m[10] = m[15] = 1.0f;
    return m;
}

// Element i of result column j is row i of a times column j of b. The result is built in a local,
// which is what allows storing it over an operand. The parentheses fix the order of the additions,
// and with it the rounding.
Mat4 mat4_mul(const Mat4& a, const Mat4& b) {
    Mat4 r;
    for (int j = 0; j < 4; ++j) {
        const float b0 = b[j * 4 + 0], b1 = b[j * 4 + 1], b2 = b[j * 4 + 2], b3 = b[j * 4 + 3];
        for (int i = 0; i < 4; ++i) {
            r[j * 4 + i] = ((a[i] * b0 + a[4 + i] * b1) + a[8 + i] * b2) + a[12 + i] * b3;
        }
    }
    return r;
}

// Fills inv with the adjugate (the transposed cofactors) and then divides by the determinant.
// Entries follow the same column-major numbering as m, so inv[4] is row 0, column 1.
Mat4 mat4_inverse(const Mat4& m) {
    Mat4 inv;
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] + m[8] * m[1] * m[6] -
              m[8] * m[2] * m[5];
    // Expands along column 0 of m, reusing the cofactors already in inv[0], inv[4], inv[8] and
    // inv[12]. The threshold below is absolute, so it depends on scale: a uniform scale of 0.001
    // gives 1e-9 and is inverted, while 0.0001 gives 1e-12 and yields the identity.
    const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    // A NaN determinant is not below the threshold: NaN in, NaN out.
    if (std::fabs(det) < 1e-10f) return mat4_identity();
    const float inv_det = 1.0f / det;
    for (float& v : inv) v *= inv_det;
    return inv;
}

// Scaling by (-1, 1, 1) gives -1 and counts as mirrored; (-1, -1, 1) gives 1 and does not, being a
// half turn. A zero or NaN determinant gives false.
bool mat4_mirrors(const Mat4& m) {
    const float det =
        m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) + m[8] * (m[1] * m[6] - m[5] * m[2]);
    return det < 0.0f;
}

Aabb aabb_transform(const Mat4& m, const Aabb& box) {
    // Without this early return the min/max below would sort the swapped extents and turn an empty
    // box into a real one.
    if (box.min[0] > box.max[0]) return box;
    constexpr float kBig = std::numeric_limits<float>::max();
    // Starts inverted so that the first corner replaces both ends.
    Aabb out{{kBig, kBig, kBig}, {-kBig, -kBig, -kBig}};
    // Bits 0, 1 and 2 of corner pick the max of x, y and z: corner 5 is max x, min y, max z. A
    // quarter turn about z, x' = -y and y' = x, takes the unit box to min (-1, 0, 0), max (0, 1,
    // 1).
    for (int corner = 0; corner < 8; ++corner) {
        const float x = (corner & 1) ? box.max[0] : box.min[0];
        const float y = (corner & 2) ? box.max[1] : box.min[1];
        const float z = (corner & 4) ? box.max[2] : box.min[2];
        for (int r = 0; r < 3; ++r) {
            const float p = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r];
            out.min[r] = std::min(out.min[r], p);
            out.max[r] = std::max(out.max[r], p);
        }
    }
    return out;
}

// Pixels are tightly packed, with no row padding. A 2 x 2 image needs 12 bytes: 11 give no result,
// and of 13 the last is ignored.
std::optional<std::vector<uint8_t>> png_encode_rgb8(uint32_t width, uint32_t height, std::span<const uint8_t> pixels) {
    if (pixels.empty() && width != 0 && height != 0) return std::nullopt;
    // Two u32 factors and 3 cannot overflow 64 bits.
    const uint64_t needed = uint64_t(width) * uint64_t(height) * 3u;
    if (needed > pixels.size()) return std::nullopt;
    const std::vector<uint8_t> copy(pixels.begin(), pixels.begin() + std::ptrdiff_t(needed));
    std::vector<uint8_t> png = image::encode_png(copy.empty() ? nullptr : copy.data(), width, height, 3);
    // The encoder reports failure as an empty vector, which becomes nullopt here.
    if (png.empty()) return std::nullopt;
    return png;
}

}  // namespace alder
