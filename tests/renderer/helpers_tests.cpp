// Matrix and bounds helpers, the RGB8 PNG encoder, and mesh UV density.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/image/image.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"
#include "engine/renderer/core/uv_density.hpp"

namespace alder {
namespace {

// Element 15 stays 1, so the determinant is s cubed, which the inverse test relies on to land on
// either side of the singularity cutoff.
Mat4 scale(float s) {
    Mat4 m = mat4_identity();
    m[0] = m[5] = m[10] = s;
    return m;
}
// Storage is column-major: the offset fills elements 12 to 14, the fourth column, not 3, 7 and 11.
Mat4 translation(float x, float y, float z) {
    Mat4 m = mat4_identity();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

TEST(Mat4Helpers, ProductOrderAndIdentity) {
    Mat4 a;
    for (int i = 0; i < 16; ++i) a[i] = 0.1f * float(i) - 0.7f;
    const Mat4 id = mat4_identity();
    // memcmp compares bits, so even a zero of the wrong sign fails here, though a float comparison
    // would accept it.
    EXPECT_EQ(std::memcmp(mat4_mul(id, a).data(), a.data(), sizeof a), 0);
    EXPECT_EQ(std::memcmp(mat4_mul(a, id).data(), a.data(), sizeof a), 0);
    // translate x scale applies the scale first: the translation stays unscaled.
    const Mat4 ts = mat4_mul(translation(1, 2, 3), scale(2));
    EXPECT_EQ(ts[0], 2.0f);
    EXPECT_EQ(ts[12], 1.0f);
    // Swapping the factors applies the translation first, so the scale doubles it: x 1 becomes 2
    // and z 3 becomes 6.
    const Mat4 st = mat4_mul(scale(2), translation(1, 2, 3));
    EXPECT_EQ(st[12], 2.0f);
    EXPECT_EQ(st[14], 6.0f);
    // The result overwrites both operands; the y offsets add up, 2 + 2 = 4.
    Mat4 in_place = translation(1, 2, 3);
    in_place = mat4_mul(in_place, in_place);
    EXPECT_EQ(in_place[13], 4.0f);
}

TEST(Mat4Helpers, InverseThresholdsAndTranslation) {
    const Mat4 big = mat4_inverse(scale(0.001f));  // determinant 1e-9: inverted
    EXPECT_NEAR(big[0], 1000.0f, 0.01f);
    EXPECT_NEAR(big[10], 1000.0f, 0.01f);
    EXPECT_EQ(big[15], 1.0f);
    // A singular input yields exactly the identity, so the cutoff must lie between determinants
    // 1e-12 and 1e-9.
    EXPECT_EQ(mat4_inverse(scale(0.0001f)), mat4_identity());  // 1e-12: singular
    const Mat4 t = mat4_inverse(translation(1, 2, 3));
    EXPECT_EQ(t, translation(-1, -2, -3));
    Mat4 m = mat4_mul(translation(4, -1, 2), scale(3));
    // The shear makes y depend on x, so negating the offset and taking reciprocals of the diagonal
    // would not invert this matrix.
    m[1] = 0.5f;
    const Mat4 round = mat4_mul(m, mat4_inverse(m));
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(round[i], mat4_identity()[i], 1e-5f) << i;
}

TEST(AabbTransform, RotationAndEmptyBox) {
    const float c = std::cos(float(M_PI) / 4), s = std::sin(float(M_PI) / 4);
    Mat4 rot = mat4_identity();
    rot[0] = c;
    rot[1] = s;
    rot[4] = -s;
    rot[5] = c;
    // If it were used, w would be 5x + 1 and a perspective divide would distort the box.
    rot[3] = 5.0f;  // the fourth row is ignored
    const Aabb out = aabb_transform(rot, {{-1, -1, -1}, {1, 1, 1}});
    for (int a = 0; a < 2; ++a) {
        // At 45 degrees a corner of the square lands on an axis, at distance cos + sin = 1.41421.
        EXPECT_NEAR(out.min[a], -1.41421f, 1e-4f);
        EXPECT_NEAR(out.max[a], 1.41421f, 1e-4f);
    }
    EXPECT_EQ(out.min[2], -1.0f);
    EXPECT_EQ(out.max[2], 1.0f);
    const Aabb moved = aabb_transform(translation(10, 0, 0), {{0, 0, 0}, {1, 1, 1}});
    EXPECT_EQ(moved.min[0], 10.0f);
    EXPECT_EQ(moved.max[0], 11.0f);
    // Only x decides emptiness; the marker survives any matrix.
    const Aabb empty{{1, -5, -5}, {-1, 5, 5}};
    // Min x 1 exceeds max x -1, which marks the box empty although y and z are ordered; it must
    // come back unrotated.
    const Aabb same = aabb_transform(rot, empty);
    EXPECT_EQ(same.min, empty.min);
    EXPECT_EQ(same.max, empty.max);
}

TEST(PngEncode, RoundTripAndShortInput) {
    const std::vector<uint8_t> px = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
    // A 2x2 RGB image needs 2 * 2 * 3 = 12 bytes, so 11 is one short and must be refused.
    EXPECT_FALSE(png_encode_rgb8(2, 2, std::span(px).first(11)));
    EXPECT_FALSE(png_encode_rgb8(2, 2, {}));
    const auto png = png_encode_rgb8(2, 2, px);
    ASSERT_TRUE(png);
    const auto decoded = image::decode(png->data(), png->size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 2u);
    EXPECT_EQ(decoded->height, 2u);
    ASSERT_EQ(decoded->channels, 3u);
    // PNG is lossless, so the pixels must match exactly.
    EXPECT_EQ(decoded->bytes, px);
}

// Packed vertices: position at 0, UV at byte 40.
struct MeshBuilder {
    std::vector<uint8_t> bytes;
    void vertex(float x, float y, float z, float u, float v) {
        const size_t at = bytes.size();
        // The 0xcd filler makes a read at the wrong offset give odd values instead of plausible
        // zeros.
        bytes.resize(at + kVertex3DBytes, 0xcd);
        const float p[3] = {x, y, z};
        std::memcpy(&bytes[at], p, sizeof p);
        const float uv[2] = {u, v};
        std::memcpy(&bytes[at + kVertex3DUvOffset], uv, sizeof uv);
    }
};

// The square has area 1 and its UVs cover uv_span squared, so the density, a square root of the
// area ratio, equals uv_span.
MeshBuilder unit_square(float uv_span) {
    MeshBuilder m;
    m.vertex(0, 0, 0, 0, 0);
    m.vertex(1, 0, 0, uv_span, 0);
    m.vertex(1, 1, 0, uv_span, uv_span);
    m.vertex(0, 1, 0, 0, uv_span);
    return m;
}

TEST(MeshUvDensity, RatiosAndSkippedTriangles) {
    const std::vector<uint32_t> two = {0, 1, 2, 0, 2, 3};
    EXPECT_FLOAT_EQ(mesh_uv_density(unit_square(1).bytes, two), 1.0f);
    EXPECT_FLOAT_EQ(mesh_uv_density(unit_square(2).bytes, two), 2.0f);

    // Second triangle stretched to 4 in UV (area ratio 16): with index count 5 only the first counts.
    MeshBuilder m = unit_square(1);
    m.vertex(0, 0, 0, 0, 0);
    m.vertex(1, 0, 0, 4, 0);
    m.vertex(1, 1, 0, 4, 4);
    EXPECT_FLOAT_EQ(mesh_uv_density(m.bytes, std::vector<uint32_t>{0, 1, 2, 4, 5}), 1.0f);
    // UV areas 0.5 + 8 over surface areas 0.5 + 0.5 give 8.5 before the root.
    EXPECT_FLOAT_EQ(mesh_uv_density(m.bytes, std::vector<uint32_t>{0, 1, 2, 4, 5, 6}), std::sqrt(8.5f));
    // A triangle naming vertex 7 (= the count) is skipped; the rest still count.
    EXPECT_FLOAT_EQ(mesh_uv_density(m.bytes, std::vector<uint32_t>{4, 5, 7, 0, 1, 2}), 1.0f);

    EXPECT_EQ(mesh_uv_density(m.bytes, {}), 0.0f);
    MeshBuilder flat_uv = unit_square(0);
    EXPECT_EQ(mesh_uv_density(flat_uv.bytes, two), 0.0f);
    MeshBuilder degenerate;
    // All positions coincide, so the surface area is 0 while the UV area is 1; the result must be
    // 0, not a division by zero.
    for (int i = 0; i < 3; ++i) degenerate.vertex(1, 1, 1, float(i), float(i * i));
    EXPECT_EQ(mesh_uv_density(degenerate.bytes, std::vector<uint32_t>{0, 1, 2}), 0.0f);
}

}  // namespace
}  // namespace alder
