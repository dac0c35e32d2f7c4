// Bounds of queue writes, copies and draws: sizes that wrap, ranges that end inside a vertex,
// per-instance buffers, and writes seen by a later map.
#include "fixture.hpp"

#include <cstring>

using namespace gpu;

namespace {

class BoundsTest : public GpuTest {};

}  // namespace

TEST_F(BoundsTest, WriteBufferIsSeenByALaterMapWithoutASubmit) {
    Buffer b = make_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst, "written then mapped");
    uint32_t v[4] = {11, 22, 33, 44};
    queue().write_buffer(b, 0, v, sizeof v);
    bool done = false;
    b.map_async(MapMode::Read, 0, 16, [&](MapAsyncStatus s, std::string_view) { done = s == MapAsyncStatus::Success; });
    for (int i = 0; i < 100 && !done; ++i) device().poll(PollType::Wait);
    ASSERT_TRUE(done);
    uint32_t got[4];
    std::memcpy(got, b.get_const_mapped_range(0, 16), 16);
    b.unmap();
    EXPECT_EQ(got[0], 11u);
    EXPECT_EQ(got[3], 44u);
}

TEST_F(BoundsTest, CopyLayoutsWhoseByteCountWrapsAreRejected) {
    // 2^31 * 2^31 * 4 images wraps a 64-bit byte count to 0.
    Texture t = device().create_texture({.label = "layers", .size = {4, 4, 5}, .format = TextureFormat::Rgba8Unorm,
                                         .usage = TextureUsage::CopyDst | TextureUsage::CopySrc});
    ASSERT_TRUE(t.is_valid());
    const TexelCopyBufferLayout wrap{.offset = 0, .bytes_per_row = 1u << 31, .rows_per_image = 1u << 31};
    uint8_t data[256] = {};
    std::string e1 = validation_error([&] { queue().write_texture({.texture = t}, data, 4, wrap, {1, 1, 5}); });
    EXPECT_NE(e1.find("write_texture"), std::string::npos) << e1;

    Buffer b = upload(data, sizeof data, BufferUsage::CopySrc | BufferUsage::CopyDst);
    std::string e2 = validation_error([&] {
        auto enc = device().create_command_encoder({.label = "wrap to texture"});
        enc.copy_buffer_to_texture({.buffer = b, .layout = wrap}, {.texture = t}, {1, 1, 5});
        enc.finish();
    });
    EXPECT_NE(e2.find("'wrap to texture'"), std::string::npos) << e2;
    std::string e3 = validation_error([&] {
        auto enc = device().create_command_encoder({.label = "wrap to buffer"});
        enc.copy_texture_to_buffer({.texture = t}, {.buffer = b, .layout = wrap}, {1, 1, 5});
        enc.finish();
    });
    EXPECT_NE(e3.find("'wrap to buffer'"), std::string::npos) << e3;
}
