// The engine's 4 x 4 matrix product and inverse, box transform and RGB8 PNG encoding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace alder {

// Column-major: values 0..3 are column 0 (the image of x), 12..15 the translation.
using Mat4 = std::array<float, 16>;

struct Aabb {
    std::array<float, 3> min;
    std::array<float, 3> max;  // min.x > max.x marks an empty box
};

Mat4 mat4_identity();
// a x b: applying the result applies b first. The result may be stored over either operand.
Mat4 mat4_mul(const Mat4& a, const Mat4& b);
// The identity when |determinant| < 1e-10.
Mat4 mat4_inverse(const Mat4& m);
// The upper-left 3 x 3 has a negative determinant: the matrix turns front faces around.
bool mat4_mirrors(const Mat4& m);
// The axis-aligned box around the eight transformed corners (no projective divide); an empty
// box is returned unchanged.
Aabb aabb_transform(const Mat4& m, const Aabb& box);
// A PNG file of width x height RGB8 pixels (rows top to bottom); none when the bytes are too
// few or the codec fails.
std::optional<std::vector<uint8_t>> png_encode_rgb8(uint32_t width, uint32_t height, std::span<const uint8_t> pixels);

}  // namespace alder
