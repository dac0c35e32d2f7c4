// Bounds of queue writes, copies and draws: sizes that wrap, ranges that end inside a vertex,
// per-instance buffers, and writes seen by a later map.
#include "fixture.hpp"

#include <cstring>

using namespace gpu;

namespace {

// Adds one pipeline to the shared fixture. Both of its vertex buffers are read at different rates,
// which is what the draw checks have to tell apart.
class BoundsTest : public GpuTest {
protected:
    // kColorShader with its position per vertex (buffer 0) and its colour per instance (buffer 1).
    RenderPipeline instanced_pipeline(uint64_t position_stride) {
        // One module holds both entry points. The position takes 12 bytes, so a stride of 12 packs
        // the vertices tightly and a stride of 16 leaves 4 bytes of padding after each. The colour
        // takes 16 bytes and advances once per instance.
        ShaderModule m = wgsl(kColorShader, "color shader");
        PipelineLayout pl = device().create_pipeline_layout({.label = "empty pl"});
        return device().create_render_pipeline({
            .label = "instanced",
            .layout = pl,
            .vertex = {.module = m,
                       .entry_point = "vs",
                       .buffers = {{.array_stride = position_stride, .attributes = {{VertexFormat::Float32x3, 0, 0}}},
                                   {.array_stride = 16,
                                    .step_mode = VertexStepMode::Instance,
                                    .attributes = {{VertexFormat::Float32x4, 0, 1}}}}},
            .fragment =
                FragmentState{.module = m, .entry_point = "fs", .targets = {{.format = TextureFormat::Rgba8Unorm}}},
        });
    }
};

}  // namespace

// A queue write may be held back until the next submit. Here none follows, so asking for the map
// has to bring the write into the buffer first.
TEST_F(BoundsTest, WriteBufferIsSeenByALaterMapWithoutASubmit) {
    Buffer b = make_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst, "written then mapped");
    uint32_t v[4] = {11, 22, 33, 44};
    queue().write_buffer(b, 0, v, sizeof v);
    bool done = false;
    b.map_async(MapMode::Read, 0, 16, [&](MapAsyncStatus s, std::string_view) { done = s == MapAsyncStatus::Success; });
    // The callback runs inside poll. The limit of 100 rounds turns a map that never completes into
    // a failed test and not a hang.
    for (int i = 0; i < 100 && !done; ++i) device().poll(PollType::Wait);
    ASSERT_TRUE(done);
    uint32_t got[4];
    // The mapped pointer ends with unmap, so the data is copied out before it.
    std::memcpy(got, b.get_const_mapped_range(0, 16), 16);
    b.unmap();
    EXPECT_EQ(got[0], 11u);
    EXPECT_EQ(got[3], 44u);
}

TEST_F(BoundsTest, CopyLayoutsWhoseByteCountWrapsAreRejected) {
    // 2^31 * 2^31 * 4 images wraps a 64-bit byte count to 0.
    Texture t = device().create_texture({.label = "layers",
                                         .size = {4, 4, 5},
                                         .format = TextureFormat::Rgba8Unorm,
                                         .usage = TextureUsage::CopyDst | TextureUsage::CopySrc});
    ASSERT_TRUE(t.is_valid());
    // One image is 2^31 * 2^31 = 2^62 bytes. The fifth layer starts after four images, at 2^64,
    // which is 0 in 64 bits. The wrapped total is then just the last row: one texel, 4 bytes.
    const TexelCopyBufferLayout wrap{.offset = 0, .bytes_per_row = 1u << 31, .rows_per_image = 1u << 31};
    uint8_t data[256] = {};
    // The data size of 4 equals the wrapped total, so a check that multiplies without looking for
    // overflow would accept this write.
    std::string e1 = validation_error([&] { queue().write_texture({.texture = t}, data, 4, wrap, {1, 1, 5}); });
    EXPECT_NE(e1.find("write_texture"), std::string::npos) << e1;

    // Usable as source and as destination, so the two encoder cases below fail for their layout
    // and not for a missing usage.
    Buffer b = upload(data, sizeof data, BufferUsage::CopySrc | BufferUsage::CopyDst);
    std::string e2 = validation_error([&] {
        auto enc = device().create_command_encoder({.label = "wrap to texture"});
        enc.copy_buffer_to_texture({.buffer = b, .layout = wrap}, {.texture = t}, {1, 1, 5});
        enc.finish();
    });
    EXPECT_NE(e2.find("'wrap to texture'"), std::string::npos) << e2;
    // Same layout in the other direction: here a wrapped size would let the copy write outside the
    // 256-byte buffer.
    std::string e3 = validation_error([&] {
        auto enc = device().create_command_encoder({.label = "wrap to buffer"});
        enc.copy_texture_to_buffer({.texture = t}, {.buffer = b, .layout = wrap}, {1, 1, 5});
        enc.finish();
    });
    EXPECT_NE(e3.find("'wrap to buffer'"), std::string::npos) << e3;
}

TEST_F(BoundsTest, PerInstanceBuffersAreSizedByInstancesNotVertices) {
    RenderPipeline p = instanced_pipeline(12);
    ASSERT_TRUE(p.is_valid());
    // One triangle reaching to 3 on both axes covers the whole target, so any texel can be checked
    // for the colour.
    float pos[9] = {-1, -1, 0, 3, -1, 0, -1, 3, 0};
    // 16 bytes, enough for one instance. If the check counted vertices, three of them would need
    // 48 bytes and this valid draw would be refused.
    float color[4] = {0, 1, 0, 1};
    Buffer vb = upload(pos, sizeof pos, BufferUsage::Vertex);
    Buffer inst = upload(color, sizeof color, BufferUsage::Vertex);
    uint32_t idx[3] = {0, 1, 2};
    Buffer ib = upload(idx, sizeof idx, BufferUsage::Index);
    Texture t = target(4, 4);
    std::string e = validation_error([&] {
        auto enc = device().create_command_encoder({.label = "one instance"});
        auto pass = enc.begin_render_pass({.color_attachments = {{.view = t.create_view()}}});
        pass.set_pipeline(p);
        pass.set_vertex_buffer(0, vb);
        pass.set_vertex_buffer(1, inst);
        // The same draw is made twice, without and with indices, because both kinds have to apply
        // the per-instance rule.
        pass.draw(3, 1);
        pass.set_index_buffer(ib, IndexFormat::Uint32);
        pass.draw_indexed(3, 1);
        pass.end();
        queue().submit(enc.finish());
    });
    EXPECT_EQ(e, "");
    auto img = read_texture(t);
    EXPECT_EQ(img[1], 255) << "the instance colour reached the target";
}

// The bytes needed are (count - 1) * stride plus the size of the attributes, not count * stride.
// Three positions at stride 16 end at 2 * 16 + 12 = 44, so 44 bytes pass and 40 fail, though 48
// would be three full strides.
TEST_F(BoundsTest, DrawsPastTheEndOfAVertexBufferAreRejected) {
    float zeros[16] = {};
    uint32_t idx[3] = {0, 1, 2};
    Buffer ib = upload(idx, sizeof idx, BufferUsage::Index);
    struct Case {
        const char* name;
        uint64_t stride;  // of the per-vertex buffer
        uint64_t vertex_bytes, instance_bytes;
        bool indexed;
        uint32_t count, instances;
        bool ok;
    };
    // Columns are stride, vertex bytes, instance bytes, indexed, count, instances, ok. Four
    // vertices at stride 12 need 48 of the 36 bytes; two instances need 32 bytes, so 16 fail and
    // 32 pass.
    const Case cases[] = {
        {"all in range", 16, 44, 16, false, 3, 1, true},
        {"last vertex ends past the buffer", 16, 40, 16, false, 3, 1, false},
        {"one vertex too many", 12, 36, 16, false, 4, 1, false},
        {"two instances from a buffer of one", 12, 36, 16, false, 3, 2, false},
        {"indexed: two instances from a buffer of one", 12, 36, 16, true, 3, 2, false},
        {"indexed: instances in range", 12, 36, 32, true, 3, 2, true},
    };
    Texture t = target(4, 4);
    for (const Case& c : cases) {
        RenderPipeline p = instanced_pipeline(c.stride);
        // The bytes come from zeros, which holds 64, so no size in the table may be larger than
        // that.
        Buffer vb = upload(zeros, c.vertex_bytes, BufferUsage::Vertex);
        Buffer inst = upload(zeros, c.instance_bytes, BufferUsage::Vertex);
        std::string e = validation_error([&] {
            // The case name becomes the encoder's label, which lets the check below find it in the
            // error text.
            auto enc = device().create_command_encoder({.label = c.name});
            auto pass = enc.begin_render_pass({.color_attachments = {{.view = t.create_view()}}});
            pass.set_pipeline(p);
            pass.set_vertex_buffer(0, vb);
            pass.set_vertex_buffer(1, inst);
            pass.set_index_buffer(ib, IndexFormat::Uint32);
            if (c.indexed)
                pass.draw_indexed(c.count, c.instances);
            else
                pass.draw(c.count, c.instances);
            pass.end();
            // Nothing is submitted: a draw out of range must be refused by the time encoding
            // finishes.
            enc.finish();
        });
        if (c.ok)
            EXPECT_EQ(e, "") << c.name;
        else
            EXPECT_NE(e.find(c.name), std::string::npos) << c.name << ": " << e;
    }
}
