// Indirect page casters: the switch and gates, buffer growth and the commands (recording device),
// and on the software driver a page drawn indirectly against the same page from the CPU loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/shadows/shadow_pass.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "engine/renderer/shadows/vsm_gpu_casters.hpp"
#include "engine/renderer/shadows/vsm_pages.hpp"
#include "platform/gpu/recording.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

// Gives each record its own place in the index and vertex ranges, so a command can be traced back
// to the record that made it. Record 7 gets first index 252 and base vertex -7; the negative base
// also shows whether the sign survives into the command.
std::vector<VsmGpuCaster> records(size_t n) {
    std::vector<VsmGpuCaster> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(vsm_gpu_caster_record(mat4_identity(), mat4_identity(), 36, uint32_t(36 * i), -int32_t(i)));
    return out;
}

TEST(VsmGpuCasters, SwitchGatesAndGrowth) {
    // An unset value leaves the path on. Case and surrounding blanks are ignored for the words
    // that turn it off, and a word that is not among them, such as "no", leaves it on.
    EXPECT_TRUE(vsm_gpu_casters_switch(std::nullopt));
    EXPECT_FALSE(vsm_gpu_casters_switch("Off"));
    EXPECT_FALSE(vsm_gpu_casters_switch(" false "));
    EXPECT_TRUE(vsm_gpu_casters_switch("no"));

    gpu::Device d = gpu::create_recording_device();
    gpu::Queue q = d.queue();
    VsmGpuCasters s;
    // The false argument is enough to keep the path off even with no switch value, and a disabled
    // state then refuses a frame that would otherwise qualify. The same object is created again
    // below, so each create has to replace the earlier outcome.
    vsm_gpu_casters_create(s, d, scene_vertex_buffer_layout(), false, std::nullopt);
    EXPECT_FALSE(s.enabled);
    EXPECT_FALSE(vsm_gpu_casters_prepare(s, d, q, 1, records(100)));
    vsm_gpu_casters_create(s, d, scene_vertex_buffer_layout(), true, "0");
    EXPECT_FALSE(s.enabled);
    vsm_gpu_casters_create(s, d, scene_vertex_buffer_layout(), true, std::nullopt);
    ASSERT_TRUE(s.enabled);

    // No GPU page, or fewer than 48 records: nothing runs and the counters read 0.
    EXPECT_FALSE(vsm_gpu_casters_prepare(s, d, q, 0, records(100)));
    // One record under the limit of 48. The call before it has plenty of records and no page, so
    // each gate is tested alone.
    EXPECT_FALSE(vsm_gpu_casters_prepare(s, d, q, 1, records(47)));
    EXPECT_EQ(s.stats.gpu_pages + s.stats.records + s.stats.uploaded + s.stats.drawn_pages, 0u);
    // Creating the state and refusing frames builds no pipeline, so a renderer that never reaches
    // the limit does not pay for one.
    EXPECT_FALSE(s.pipeline);

    ASSERT_TRUE(vsm_gpu_casters_prepare(s, d, q, 2, records(100)));
    // Capacity goes up in powers of two: 100 records give 128 and 300 give 512. Both buffers are
    // sized by capacity, not by record count, at 80 bytes a record (a 64-byte matrix and 16 bytes
    // of draw values) and 20 bytes a command (five 32-bit fields).
    EXPECT_EQ(s.capacity, 128u);
    EXPECT_EQ(s.casters.size(), 128u * 80);
    EXPECT_EQ(s.commands_buffer.size(), 128u * 20);
    EXPECT_EQ(s.stats.gpu_pages, 2u);
    EXPECT_EQ(s.stats.records, 100u);
    EXPECT_EQ(s.stats.uploaded, 100u);
    EXPECT_EQ(s.stats.drawn_pages, 2u);
    ASSERT_EQ(s.commands.size(), 100u);
    // Command 7 must carry the values of record 7: 36 * 7 = 252 for the first index, -7 for the
    // base vertex. Its first instance is the record's own index, which ties the draw to its
    // record.
    const DrawIndexedIndirect& c = s.commands[7];
    EXPECT_EQ(c.index_count, 36u);
    EXPECT_EQ(c.instance_count, 1u);
    EXPECT_EQ(c.first_index, 252u);
    EXPECT_EQ(c.base_vertex, -7);
    EXPECT_EQ(c.first_instance, 7u);
    ASSERT_TRUE(vsm_gpu_casters_prepare(s, d, q, 1, records(300)));
    EXPECT_EQ(s.capacity, 512u);
    // Keeps the handle so that the smaller frame of 200 can be seen to reuse the same buffer:
    // capacity does not shrink and nothing is reallocated.
    const gpu::Buffer grown = s.casters;
    ASSERT_TRUE(vsm_gpu_casters_prepare(s, d, q, 1, records(200)));
    EXPECT_EQ(s.capacity, 512u);
    EXPECT_TRUE(s.casters == grown);
    // More than the largest frame: the CPU loop.
    EXPECT_FALSE(vsm_gpu_casters_prepare(s, d, q, 1, records(131073)));

    // A draw of an empty range records nothing; a range is one multi-draw from its first command.
    gpu::Texture depth = d.create_texture({.label = "page",
                                           .size = {132, 132, 1},
                                           .format = gpu::TextureFormat::Depth32Float,
                                           .usage = gpu::TextureUsage::RenderAttachment});
    gpu::Buffer vb = d.create_buffer({.label = "arena_vb", .size = 9600, .usage = gpu::BufferUsage::Vertex});
    gpu::Buffer ib = d.create_buffer({.label = "arena_ib", .size = 4096, .usage = gpu::BufferUsage::Index});
    // Prepares 100 records again so that the range drawn below, which ends at 100, matches the
    // current commands. The recording is cleared afterwards, so uploads and setup calls stay out
    // of the list that is checked.
    ASSERT_TRUE(vsm_gpu_casters_prepare(s, d, q, 1, records(100)));
    gpu::clear_recording(d);
    gpu::CommandEncoder enc = d.create_command_encoder();
    gpu::RenderPassEncoder pass = enc.begin_render_pass(
        {.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{
             .view = depth.create_view(), .depth_load_op = gpu::LoadOp::Clear, .depth_clear_value = 1.0f}});
    vsm_gpu_casters_draw(s, pass, 5, 5, vb, ib);
    // The range is half open: commands 48 to 99. That makes 100 - 48 = 52 draws, starting at byte
    // 48 * 20 = 960 of the command buffer.
    vsm_gpu_casters_draw(s, pass, 48, 100, vb, ib);
    pass.end();
    q.submit(enc.finish());
    std::vector<std::string> draws;
    for (const gpu::RecordedCall& call : gpu::recorded_calls(d))
        if (call.op.find("draw") != std::string::npos) draws.push_back(call.text());
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_NE(draws[0].find("multi_draw_indexed_indirect 'vsm_indirect_caster_pipeline'"), std::string::npos)
        << draws[0];
    EXPECT_NE(draws[0].find("offset=960"), std::string::npos) << draws[0];
    EXPECT_NE(draws[0].find("count=52"), std::string::npos) << draws[0];
}

using VsmIndirectPage = shader_test::ShaderGpuTest;

// Needed to build the shadow resources; the test makes no bind group from it.
gpu::BindGroupLayout joint_layout(const gpu::Device& d) {
    using layout_entry::uniform;
    return d.create_bind_group_layout(
        {.label = "joint_layout",
         .entries = {uniform(0, gpu::ShaderStage::Vertex), uniform(1, gpu::ShaderStage::Vertex)}});
}

// 64 boxes of different sizes and heights in one arena, drawn onto one page of a tilted level by
// the indirect path and by the CPU loop: the depths agree.
TEST_F(VsmIndirectPage, EqualsTheCpuLoop) {
    const gpu::Device& d = device();
    gpu::Queue q = shader_test::gpu_context().queue;
    std::vector<Vertex3D> vertices;
    std::vector<uint32_t> indices;
    ShadowCasterSet set;
    // Corner numbers are bit sets: bit 0 is high x, bit 1 high y, bit 2 high z, so {0, 1, 3, 2} is
    // the low z side. All six sides wind the same way as seen from outside; turning one round
    // would make face culling treat it differently.
    const uint32_t faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
    for (int b = 0; b < 64; ++b) {
        const float h = 0.05f + 0.01f * float(b % 7), top = 0.1f * float(b % 5);
        ShadowCaster c;
        c.model = mat4_identity();
        // An 8 by 8 grid over x and z from -0.7 to 0.7. Box 9 lands at x = -0.5, z = -0.5 with h =
        // 0.07 and a height of 0.4.
        c.model[12] = -0.7f + 0.2f * float(b % 8);
        c.model[13] = top;
        c.model[14] = -0.7f + 0.2f * float(b / 8);
        c.index_count = 36;
        // Both offsets must be read before this box's vertices and indices are appended. Box 1
        // starts at index 36 and vertex 8. The plain and the arena fields are equal because the
        // arena buffers are also the set's own buffers.
        c.first_index = c.arena_first_index = uint32_t(indices.size());
        c.base_vertex = c.arena_base_vertex = int32_t(vertices.size());
        c.gpu_eligible = 1;
        set.casters.push_back(c);
        for (int k = 0; k < 8; ++k) {
            Vertex3D v{};
            v.position[0] = (k & 1) ? h : -h;
            v.position[1] = (k & 2) ? h * 2 : -h;
            v.position[2] = (k & 4) ? h : -h;
            vertices.push_back(v);
        }
        for (const auto& f : faces) indices.insert(indices.end(), {f[0], f[1], f[2], f[0], f[2], f[3]});
    }
    gpu::Buffer vb = d.create_buffer({.label = "arena_vb",
                                      .size = vertices.size() * sizeof(Vertex3D),
                                      .usage = gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst});
    gpu::Buffer ib = d.create_buffer({.label = "arena_ib",
                                      .size = indices.size() * 4,
                                      .usage = gpu::BufferUsage::Index | gpu::BufferUsage::CopyDst});
    q.write_buffer(vb, 0, vertices.data(), vertices.size() * sizeof(Vertex3D));
    q.write_buffer(ib, 0, indices.data(), indices.size() * 4);
    set.vertex_buffers = {vb};
    set.index_buffers = {ib};

    // A level looking down and across the boxes; the page covers the middle of it.
    const float c30 = 0.8660254f, s30 = 0.5f;
    // Column-major and orthographic: depth is 0.5 - 0.346y - 0.2z, so higher boxes are nearer. The
    // boxes stay between about 0.12 and 0.70, clear of both depth limits.
    const Mat4 level{2.0f * 0.2f, 0, 0, 0,    0, 2.0f * 0.2f * s30, -0.4f * c30, 0, 0, -2.0f * 0.2f * c30, -0.4f * s30,
                     0,           0, 0, 0.5f, 1};
    const Mat4 page = vsm_directional_page_matrix(level, 16, 15);

    ShadowResources s = shadow_resources_create_for_tier(d, scene_vertex_buffer_layout(), joint_layout(d), 2);
    ShadowPassFrame f;
    f.queue = q;
    f.shadows = &s;
    std::vector<uint64_t> draws(set.casters.size());
    for (uint64_t i = 0; i < draws.size(); ++i) draws[i] = i;
    VsmGpuCasters g;
    vsm_gpu_casters_create(g, d, scene_vertex_buffer_layout(), true, std::nullopt);
    ASSERT_TRUE(g.enabled);
    // The page matrix and the model go into each record together, while the CPU loop gets them
    // through the slots written in render.
    std::vector<VsmGpuCaster> recs;
    for (const ShadowCaster& c : set.casters)
        recs.push_back(vsm_gpu_caster_record(page, c.model, c.index_count, c.arena_first_index, c.arena_base_vertex));
    ASSERT_TRUE(vsm_gpu_casters_prepare(g, d, q, 1, recs));

    // Draws into a fresh texture on each call, so neither path can see the other's depth. The
    // indirect path relies on the prepare above having accepted the 64 records.
    auto render = [&](bool indirect) {
        gpu::Texture t = d.create_texture({.label = "page",
                                           .size = {132, 132, 1},
                                           .format = gpu::TextureFormat::Depth32Float,
                                           .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc});
        std::vector<uint8_t> staging;
        shadow_write_slots(staging, page, draws, set.casters, {0, 0, 0, 0});
        q.write_buffer(s.uniform_buf, 0, staging.data(), staging.size());
        gpu::CommandEncoder enc = d.create_command_encoder();
        gpu::RenderPassEncoder pass = enc.begin_render_pass(
            {.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = t.create_view(),
                                                                               .depth_load_op = gpu::LoadOp::Clear,
                                                                               .depth_store_op = gpu::StoreOp::Store,
                                                                               .depth_clear_value = 1.0f}});
        if (indirect)
            vsm_gpu_casters_draw(g, pass, 0, uint32_t(recs.size()), vb, ib);
        else
            shadow_draw_casters(pass, f, set, draws, 0, s.uniform_bg);
        pass.end();
        // Texture copies need rows aligned to 256 bytes: 132 texels * 4 bytes = 528, rounded up to
        // 768.
        gpu::Buffer out = d.create_buffer(
            {.label = "page_depth", .size = 768 * 132, .usage = gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst});
        enc.copy_texture_to_buffer({.texture = t, .aspect = gpu::TextureAspect::DepthOnly},
                                   {.buffer = out, .layout = {.bytes_per_row = 768, .rows_per_image = 132}},
                                   {132, 132, 1});
        q.submit(enc.finish());
        const std::vector<uint8_t> raw = shader_test::read_buffer(d, q, out);
        std::vector<float> depth(132 * 132);
        // Drops the 240 bytes of padding at the end of each row, so texels can be compared by one
        // index.
        for (uint32_t y = 0; y < 132; ++y) std::memcpy(depth.data() + y * 132, raw.data() + y * 768, 132 * 4);
        return depth;
    };
    const std::vector<float> cpu = render(false), gpu_depth = render(true);
    size_t covered = 0;
    float worst = 0.0f;
    for (size_t i = 0; i < cpu.size(); ++i) {
        // The clear value is 1, so a smaller depth means a box was drawn there. Without this
        // count, two blank pages would agree and pass.
        if (cpu[i] < 1.0f) ++covered;
        worst = std::max(worst, std::fabs(cpu[i] - gpu_depth[i]));
    }
    EXPECT_GT(covered, 2000u);       // the boxes fill a good share of the page
    EXPECT_LT(covered, 132u * 132);  // and leave some of it clear
    EXPECT_LE(worst, 1e-6f);
}

}  // namespace
}  // namespace alder
