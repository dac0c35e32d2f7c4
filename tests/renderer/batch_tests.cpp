/*
 * Builds small 2D batches in memory and checks the vertices, indices and segments they come to
 * hold, along with the sRGB conversion and the camera mapping that go with them. A batch is plain
 * data owned by the test: each call appends vertices and indices, and opens a new segment when the
 * texture or camera differs from the last one. Results therefore depend on the order of the calls,
 * and the expected numbers count everything added before.
 */
#include <gtest/gtest.h>

#include "engine/renderer/draw2d/draw2d.hpp"

namespace alder {
namespace {

constexpr LinearColor kWhite{1, 1, 1, 1};

TEST(Batch2D, RectThenCircleShareOneSegment) {
    Batch2D b;
    batch_rect(b, 0, 10, 20, 30, 40, kWhite);
    batch_circle(b, 0, 100, 100, 5, kWhite);
    ASSERT_EQ(b.segments.size(), 1u);
    EXPECT_EQ(b.segments[0].texture_id, 0u);
    EXPECT_EQ(b.segments[0].camera_id, 0u);
    EXPECT_EQ(b.segments[0].first_index, 0u);
    // The rectangle has 4 corners and 2 triangles. The circle has a centre and 36 rim points, one
    // every 10 degrees, joined by 36 triangles of 3 indices each.
    EXPECT_EQ(b.vertices.size(), 4u + 37u);
    EXPECT_EQ(b.indices.size(), 6u + 108u);
    // Rectangle corners and indices.
    EXPECT_FLOAT_EQ(b.vertices[2].x, 40);
    EXPECT_FLOAT_EQ(b.vertices[2].y, 60);
    EXPECT_EQ(std::vector<uint32_t>(b.indices.begin(), b.indices.begin() + 6),
              (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
    // Circle: centre, rim starting at angle 0, closing triangle.
    EXPECT_FLOAT_EQ(b.vertices[4].x, 100);
    EXPECT_FLOAT_EQ(b.vertices[5].x, 105);
    EXPECT_FLOAT_EQ(b.vertices[5].y, 100);
    EXPECT_NEAR(b.vertices[4 + 10].y, 105, 1e-4);  // i = 9: a quarter turn
    EXPECT_EQ(b.indices[6], 4u);
    EXPECT_EQ(b.indices[7], 5u);
    EXPECT_EQ(b.indices[8], 6u);
    // The rim runs from vertex 5 to 5 + 35 = 40, so the last triangle goes back to 5 instead of
    // repeating the first point.
    EXPECT_EQ(std::vector<uint32_t>(b.indices.end() - 3, b.indices.end()), (std::vector<uint32_t>{4, 40, 5}));
}

TEST(Batch2D, TextureAndCameraChangesOpenSegments) {
    Batch2D b;
    batch_rect(b, 0, 0, 0, 1, 1, kWhite);
    batch_texture_pro(b, 0, 3, 32, 32, 0, 0, 16, 16, 0, 0, 16, 16, 0, 0, 0, kWhite);
    batch_rect(b, 0, 0, 0, 1, 1, kWhite);
    batch_rect(b, 2, 0, 0, 1, 1, kWhite);
    batch_quad(b, 2, 0, 0, 0, 1, 1, 0, 0, 1, 1, kWhite);  // same texture and camera: merged
    // Each quad adds 6 indices, hence the starts at 0, 6, 12 and 18. Going back to texture 0 opens
    // a new segment rather than extending the first, which keeps the drawing order. The last two
    // calls share a segment, so the total is 18 + 12 = 30.
    ASSERT_EQ(b.segments.size(), 4u);
    EXPECT_EQ(b.segments[1].texture_id, 3u);
    EXPECT_EQ(b.segments[1].first_index, 6u);
    EXPECT_EQ(b.segments[2].texture_id, 0u);
    EXPECT_EQ(b.segments[2].first_index, 12u);
    EXPECT_EQ(b.segments[3].camera_id, 2u);
    EXPECT_EQ(b.segments[3].first_index, 18u);
    EXPECT_EQ(b.indices.size(), 30u);
}

TEST(Batch2D, ColourTable) {
    struct Case {
        double in;
        float out;
    };
    // Input is clamped to 0..255 first, so 300 and -5 give the end values. 10 / 255 = 0.0392 is on
    // the straight part of the sRGB curve and is divided by 12.92; 128 is on the power part.
    const Case cases[] = {{255, 1.0f}, {128, 0.21586f}, {0, 0.0f}, {300, 1.0f}, {-5, 0.0f}, {10, 0.0030353f}};
    for (const Case& c : cases) EXPECT_NEAR(srgb_channel_to_linear(c.in), c.out, 5e-6) << c.in;
    const LinearColor c = color_from_srgb8(255, 128, 0, 300);
    EXPECT_NEAR(c.a, 1.1765f, 1e-4);  // alpha is not clamped
    EXPECT_NEAR(color_from_srgb8(0, 0, 0, 128).a, 128.0 / 255.0, 1e-6);
}

TEST(Batch2D, CameraMapping) {
    // The target (100, 50) lands on the offset (400, 300). A point 10 to the right of it moves by
    // 10 * 2, to 420.
    const Uniforms2D zoomed = uniforms_2d_camera(800, 600, 400, 300, 100, 50, 0, 2);
    auto p = uniforms_2d_apply(zoomed, 100, 50);
    EXPECT_NEAR(p[0], 400, 1e-4);
    EXPECT_NEAR(p[1], 300, 1e-4);
    p = uniforms_2d_apply(zoomed, 110, 50);
    EXPECT_NEAR(p[0], 420, 1e-4);
    EXPECT_NEAR(p[1], 300, 1e-4);

    // The world turns against the camera's angle: at 90 degrees the point (10, 0) lands at (0,
    // -10).
    const Uniforms2D rotated = uniforms_2d_camera(800, 600, 0, 0, 0, 0, 90, 1);
    p = uniforms_2d_apply(rotated, 10, 0);
    EXPECT_NEAR(p[0], 0, 1e-4);
    EXPECT_NEAR(p[1], -10, 1e-4);

    const Uniforms2D screen = uniforms_2d_screen(800, 600);
    EXPECT_FLOAT_EQ(screen.screen_size[0], 800);
    EXPECT_FLOAT_EQ(screen.pad[1], 0);
    // Screen y grows downward and clip y upward, so the top-left pixel maps to (-1, 1).
    auto clip = uniforms_2d_to_clip(screen, 0, 0);
    EXPECT_FLOAT_EQ(clip[0], -1);
    EXPECT_FLOAT_EQ(clip[1], 1);
    clip = uniforms_2d_to_clip(screen, 800, 600);
    EXPECT_FLOAT_EQ(clip[0], 1);
    EXPECT_FLOAT_EQ(clip[1], -1);
}

TEST(Batch2D, TextureProMirrorsAndRotates) {
    Batch2D b;
    // The negative source width runs from x = 16 back to 16 - 16 = 0, so u goes from 16 / 64 =
    // 0.25 down to 0 and the image is mirrored. The destination rectangle keeps its normal corner
    // order.
    batch_texture_pro(b, 0, 1, 64, 32, 16, 0, -16, 16, 10, 20, 16, 16, 0, 0, 0, kWhite);
    ASSERT_EQ(b.vertices.size(), 4u);
    EXPECT_FLOAT_EQ(b.vertices[0].u, 0.25f);  // left edge samples the right of the source
    EXPECT_FLOAT_EQ(b.vertices[1].u, 0.0f);
    EXPECT_FLOAT_EQ(b.vertices[2].v, 0.5f);
    EXPECT_FLOAT_EQ(b.vertices[0].x, 10);
    EXPECT_FLOAT_EQ(b.vertices[2].y, 36);

    // Rotation 90 about the origin (8, 8) of a 16x16 rectangle at (0, 0).
    Batch2D r;
    batch_texture_pro(r, 0, 1, 16, 16, 0, 0, 16, 16, 0, 0, 16, 16, 8, 8, 90, kWhite);
    EXPECT_NEAR(r.vertices[0].x, 16, 1e-4);  // top-left corner (-8, -8) turns to (8, -8) + origin
    EXPECT_NEAR(r.vertices[0].y, 0, 1e-4);
    // With rotation 0 the origin has no effect.
    Batch2D z;
    batch_texture_pro(z, 0, 1, 16, 16, 0, 0, 16, 16, 5, 5, 16, 16, 8, 8, 0, kWhite);
    EXPECT_FLOAT_EQ(z.vertices[0].x, 5);
    EXPECT_FLOAT_EQ(z.vertices[0].y, 5);
}

TEST(Batch2D, ZeroWidthTextureDrawsNothing) {
    Batch2D b;
    // Texture coordinates are divided by the texture's size, so a zero width has to be turned away
    // before a vertex or a segment is added.
    batch_texture_pro(b, 0, 1, 0, 16, 0, 0, 16, 16, 0, 0, 16, 16, 0, 0, 0, kWhite);
    EXPECT_TRUE(b.vertices.empty());
    EXPECT_TRUE(b.segments.empty());
}

TEST(Batch2D, TriangleKeepsCallerWinding) {
    Batch2D b;
    batch_rect(b, 0, 0, 0, 1, 1, kWhite);
    batch_triangle(b, 0, 0, 0, 0, 10, 10, 0, kWhite);
    // The corners are indexed in the order given, without sorting them into one winding. They
    // start at 4 because the rectangle took the first four vertices.
    EXPECT_EQ(std::vector<uint32_t>(b.indices.end() - 3, b.indices.end()), (std::vector<uint32_t>{4, 5, 6}));
    EXPECT_FLOAT_EQ(b.vertices[5].y, 10);
}

}  // namespace
}  // namespace alder
