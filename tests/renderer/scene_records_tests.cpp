// Vertex and uniform records: the packed storage decode on the software driver against its CPU mirror.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "engine/renderer/scene/records.hpp"
#include "scene_fixture.hpp"

namespace alder {
namespace {

class SceneRecords : public scene_test::SceneGpuTest {};

// Sends five records through the shader's decode and through the CPU decode, then compares the
// results bit for bit. A change to the record layout has to be made in both decoders and in the
// field order used below.
TEST_F(SceneRecords, WgslDecodeAgreesWithCpuMirror) {
    // Distinct values in every lane, so a shifted word shows.
    std::vector<Vertex3D> verts(5);
    for (size_t k = 0; k < verts.size(); ++k) {
        auto* f = reinterpret_cast<float*>(&verts[k]);
        // Vertex 2, word 5 becomes 205.25, for example. These values are exact in a float, so a
        // bitwise comparison is fair.
        for (int w = 0; w < 24; ++w) f[w] = float(k) * 100.0f + float(w) + 0.25f;
    }
    // Writes the decoded fields as 24 consecutive floats per vertex, in the order of the CPU
    // struct: position, normal, color, uv, joints, weights, tangent. The comparison reads them
    // back as raw bytes, so the offsets must match that order.
    std::string code = std::string(packed_vertex3d_wgsl()) + R"(
@group(0) @binding(0) var<storage, read> src: array<AlderPackedVertex3D>;
@group(0) @binding(1) var<storage, read_write> dst: array<f32>;
@compute @workgroup_size(1) fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let v = alder_decode_vertex3d(src[id.x]);
    let b = id.x * ALDER_VERTEX3D_WORDS;
    dst[b + 0u] = v.position.x; dst[b + 1u] = v.position.y; dst[b + 2u] = v.position.z;
    dst[b + 3u] = v.normal.x; dst[b + 4u] = v.normal.y; dst[b + 5u] = v.normal.z;
    for (var i = 0u; i < 4u; i = i + 1u) {
        dst[b + 6u + i] = v.color[i];
        dst[b + 12u + i] = v.joints[i];
        dst[b + 16u + i] = v.weights[i];
        dst[b + 20u + i] = v.tangent[i];
    }
    dst[b + 10u] = v.uv.x; dst[b + 11u] = v.uv.y;
}
)";
    gpu::ShaderModule m = device().create_shader_module({.label = "decode", .code = code});
    gpu::ComputePipeline p = device().create_compute_pipeline({.label = "decode", .module = m, .entry_point = "main"});
    uint64_t bytes = verts.size() * sizeof(Vertex3D);
    // Mapped at creation, the buffer can be filled without a copy usage. It has to be unmapped
    // before the GPU may use it.
    gpu::Buffer src = device().create_buffer(
        {.label = "src", .size = bytes, .usage = gpu::BufferUsage::Storage, .mapped_at_creation = true});
    std::memcpy(src.get_mapped_range(), verts.data(), bytes);
    src.unmap();
    gpu::Buffer dst = device().create_buffer(
        {.label = "dst", .size = bytes, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc});
    gpu::BindGroup bg =
        device().create_bind_group({.layout = p.get_bind_group_layout(0),
                                    .entries = {{.binding = 0, .buffer = src}, {.binding = 1, .buffer = dst}}});
    auto enc = device().create_command_encoder();
    auto pass = enc.begin_compute_pass();
    pass.set_pipeline(p);
    pass.set_bind_group(0, bg);
    // With a workgroup size of 1, five workgroups give the ids 0 to 4, one per vertex.
    pass.dispatch_workgroups(uint32_t(verts.size()));
    pass.end();
    queue().submit(enc.finish());
    std::vector<uint8_t> out = read_buffer(dst, 0, bytes);

    for (size_t k = 0; k < verts.size(); ++k) {
        std::array<uint32_t, kVertex3DWords> words;
        std::memcpy(words.data(), &verts[k], sizeof(Vertex3D));
        DecodedVertex3D cpu = decode_vertex3d_words(words);
        float gpu_values[24];
        std::memcpy(gpu_values, out.data() + k * sizeof(Vertex3D), sizeof gpu_values);
        EXPECT_EQ(std::memcmp(&cpu, gpu_values, sizeof gpu_values), 0) << "vertex " << k;
        // And both read the record's own fields: the normal straddles words_0.w and words_1.xy.
        EXPECT_EQ(cpu.normal[0], verts[k].normal[0]);
        EXPECT_EQ(cpu.normal[2], verts[k].normal[2]);
        EXPECT_EQ(cpu.color[3], verts[k].color[3]);
        EXPECT_EQ(cpu.tangent[3], verts[k].tangent[3]);
    }
}

}  // namespace
}  // namespace alder
