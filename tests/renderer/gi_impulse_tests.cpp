// Impulse field: the info block, and the update on the software driver: decay, splats, the clamp
// and the ping-pong.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/renderer/gi/impulse_field.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using shader_test::gpu_context;

TEST(ImpulseInfo, ConstantsAndAtMostSixteenSplats) {
    std::vector<ImpulseSplat> q(20);
    for (size_t i = 0; i < q.size(); ++i) q[i] = {{float(i), -float(i)}, 1.0f + float(i), 0.5f};
    const auto b = impulse_field_info_bytes(q);
    float f[6];
    uint32_t count;
    std::memcpy(f, b.data(), sizeof f);
    std::memcpy(&count, b.data() + 24, 4);
    EXPECT_EQ(f[0], -64.0f);
    EXPECT_EQ(f[3], 128.0f);
    uint32_t decay_bits;
    std::memcpy(&decay_bits, &f[4], 4);
    EXPECT_EQ(decay_bits, 0x3F77CED9u);
    EXPECT_EQ(count, 16u);
    ImpulseSplat last;
    std::memcpy(&last, b.data() + 32 + 15 * 16, 16);
    EXPECT_EQ(last.pos[0], 15.0f);
    const auto empty = impulse_field_info_bytes({{{1, 2}, 3, 4}});
    for (size_t i = 48; i < empty.size(); ++i) ASSERT_EQ(empty[i], 0) << i;
}

class ImpulseGpu : public shader_test::ShaderGpuTest {
protected:
    std::vector<float> step(ImpulseField& f) {
        gpu::CommandEncoder enc = device().create_command_encoder({.label = "impulse_test"});
        impulse_field_update(f, gpu_context().queue, enc);
        gpu_context().queue.submit(enc.finish());
        const std::vector<uint8_t> raw = shader_test::read_texture(impulse_field_current_texture(f), 4);
        std::vector<float> out(raw.size() / 4);
        std::memcpy(out.data(), raw.data(), raw.size());
        return out;
    }
    static float world_of(uint32_t texel) { return -64.0f + (float(texel) + 0.5f) * 0.5f; }
};

TEST_F(ImpulseGpu, SplatsDecayByTheFactorEachFrame) {
    ImpulseField f = impulse_field_create(device(), gpu_context().queue);
    const bool a_before = f.a_is_current;
    // Centre of texel (128, 128); radius 4 covers texels a few steps away.
    f.queue.push_back({{world_of(128), world_of(128)}, 4.0f, 0.5f});
    std::vector<float> v = step(f);
    EXPECT_NE(f.a_is_current, a_before);
    EXPECT_TRUE(f.queue.empty());
    EXPECT_FLOAT_EQ(v[128 * 256 + 128], 0.5f);
    const float d = 1.0f;  // two texels to the right
    EXPECT_NEAR(v[128 * 256 + 130], 0.5f * (1 - d / 4) * (1 - d / 4), 1e-6f);
    EXPECT_EQ(v[0], 0.0f);
    std::vector<float> previous = v;
    for (int n = 0; n < 3; ++n) {
        const bool current = f.a_is_current;
        v = step(f);
        EXPECT_NE(f.a_is_current, current) << "the newest field is the one last written";
        for (const size_t i : {size_t(128 * 256 + 128), size_t(128 * 256 + 130), size_t(129 * 256 + 127)})
            EXPECT_NEAR(v[i], previous[i] * 0.968f, 1e-6f) << n;
        previous = v;
    }
    EXPECT_NEAR(v[128 * 256 + 128], 0.5f * std::pow(0.968f, 3.0f), 1e-6f);
}

TEST_F(ImpulseGpu, SplatCases) {
    ImpulseField f = impulse_field_create(device(), gpu_context().queue);
    // A full-strength splat at a texel centre saturates to 1 and repeats stay at 1.
    f.queue.push_back({{world_of(10), world_of(20)}, 2.0f, 1.0f});
    f.queue.push_back({{world_of(10), world_of(20)}, 2.0f, 1.0f});
    // A centre outside the square still raises the texels within its radius inside it.
    f.queue.push_back({{65.0f, 0.0f}, 3.0f, 1.0f});
    // A negative strength pushes below zero; nothing clamps there.
    f.queue.push_back({{world_of(200), world_of(200)}, 2.0f, -0.25f});
    std::vector<float> v = step(f);
    EXPECT_EQ(v[20 * 256 + 10], 1.0f);
    const uint32_t row = 128;  // world z = 0.25
    const float dx = 65.0f - world_of(255), dz = world_of(row) - 0.0f;
    const float dist = std::sqrt(dx * dx + dz * dz);
    EXPECT_NEAR(v[row * 256 + 255], (1 - dist / 3) * (1 - dist / 3), 1e-5f);
    EXPECT_EQ(v[row * 256 + 240], 0.0f);
    EXPECT_FLOAT_EQ(v[200 * 256 + 200], -0.25f);
    f.queue.push_back({{world_of(10), world_of(20)}, 2.0f, 1.0f});
    v = step(f);
    EXPECT_EQ(v[20 * 256 + 10], 1.0f) << "min(1 * 0.968 + 1, 1)";
}

}  // namespace
}  // namespace alder
