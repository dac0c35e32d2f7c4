// Shared helpers of the scene tests: one device on the software driver and small geometry.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/scene/prepare.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder::scene_test {

struct SceneGpu {
    gpu::Instance instance;
    gpu::Device device;
    gpu::Queue queue;
    gpu::BindGroupLayout uniform_layout;
};
SceneGpu& scene_gpu();

class SceneGpuTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const gpu::Device& device() { return scene_gpu().device; }
    const gpu::Queue& queue() { return scene_gpu().queue; }
    std::vector<uint8_t> read_buffer(const gpu::Buffer& b, uint64_t offset, uint64_t size);
    // Prepares with an identity camera (both frames) and no occlusion.
    void prepare(Scene& s, GpuDrivenState* gd = nullptr, const Mat4f& vp = mat4_identity());
    uint64_t messages_before_ = 0;
};

Vertex3D vertex(float x, float y, float z);
// A triangle list square in the z = 0 plane, centred at (cx, cy), half size h.
void quad(float cx, float cy, float h, std::vector<Vertex3D>& v, std::vector<uint32_t>& i);
// A node with one quad of its own; returns its handle.
double quad_node(Scene& s, float cx = 0.0f, float cy = 0.0f, float h = 0.25f);
// A layered texture reference bound to texture `id` on uv set `set`.
LayeredTextureSlot texture_slot(uint32_t id, uint32_t set = 0);

}  // namespace alder::scene_test
