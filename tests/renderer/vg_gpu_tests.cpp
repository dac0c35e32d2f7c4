// Virtual geometry on the GPU: the shaders' vertex decoding against the CPU decoder, and the pool's
// page and page-table writes through the queue.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "base/half_float.hpp"
#include "engine/virtual_geometry/embedded_wgsl.hpp"
#include "engine/virtual_geometry/pool.hpp"
#include "engine/virtual_geometry/records.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

// Distance in representable floats; NaNs match only NaNs.
uint32_t ulps(float a, float b) {
    // A NaN against a number returns the largest distance, so it fails any tolerance.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : 0xFFFFFFFFu;
    auto ordered = [](float f) {
        int32_t i;
        std::memcpy(&i, &f, 4);
        // Negative floats are mirrored below zero so that integer order matches float order. Both
        // zeros map to 0 and the smallest negative denormal to -1, so distances are right across
        // zero.
        return i < 0 ? int64_t(int32_t(0x80000000u) - i) : int64_t(i);
    };
    // Two values of opposite sign can lie more than 2^31 apart, hence the 64-bit difference.
    const int64_t d = ordered(a) - ordered(b);
    return uint32_t(d < 0 ? -d : d);
}

struct DecodeCase {
    // The two pad words put lo at byte 16, where the vec4 alignment of the WGSL struct below
    // places it. The record is 48 bytes on both sides, and the two declarations must change
    // together.
    uint32_t address, encoding, pad[2];
    float lo[4], hi[4];
};

class VgGpu : public shader_test::ShaderGpuTest {};

TEST_F(VgGpu, BothEncodingsMatchTheCpuWithinOneUlp) {
    std::mt19937 rng(39);
    std::vector<uint8_t> page(4096);
    for (uint8_t& b : page) b = uint8_t(rng());
    std::vector<DecodeCase> cases;
    auto add = [&](uint32_t address, uint32_t encoding) {
        DecodeCase c{address, encoding, {0, 0}, {-2.0f, 0.5f, -7.0f, 0.0f}, {3.0f, 1.5f, 9.0f, 0.0f}};
        cases.push_back(c);
    };
    // Float32 vertices at word boundaries with ordinary values.
    for (uint32_t v = 0; v < 4; ++v) {
        // 18 floats take 72 bytes, so these vertices fill bytes 0 to 287 and stay clear of the
        // quantised ones from 400.
        const uint32_t a = 72 * v;
        for (uint32_t k = 0; k < 18; ++k) {
            // Integers up to 10000 in magnitude, divided by at most 2^11, are exact floats; raw
            // random bits could be NaNs, infinities or denormals.
            const float f = std::ldexp(float(int32_t(rng() % 20001) - 10000), -int(rng() % 12));
            std::memcpy(page.data() + a + 4 * k, &f, 4);
        }
        add(a, 1);
    }
    // Quantised vertices at every byte alignment, random words but finite halves and both tangent flags.
    for (uint32_t v = 0; v < 16; ++v) {
        // A vertex takes 30 bytes, so a step of 31 avoids overlap and shifts the alignment: 400,
        // 431, 462 and 493 leave remainders 0, 3, 2 and 1 modulo 4.
        const uint32_t a = 400 + 31 * v;
        for (uint32_t k = 0; k < 4; ++k) {
            const uint16_t h = f32_to_f16(float(int32_t(rng() % 4001) - 2000) / 256.0f);
            page[a + 14 + 2 * k] = uint8_t(h);
            page[a + 15 + 2 * k] = uint8_t(h >> 8);
        }
        page[a + 28] = uint8_t(v & 1);
        // Vertex 3 is odd, so its tangent flag is set and the sign really is decoded.
        if (v == 3) page[a + 26] = 0, page[a + 27] = 0x80;  // tangent sign -32768 clamps to -1
        add(a, 2);
    }
    // Encodings 0 and 3 name no vertex format, so both decoders must agree on the default vertex
    // too.
    add(8, 0);
    add(8, 3);

    // The kernel declares bindings 1 and 2 itself; binding 0 is left for the page pool, which is
    // why the pool comes first in the buffer list.
    std::string src(vg_wgsl::raw_page_abi);
    src += virtual_page_reader_wgsl(0, 0);
    src += R"(
struct DecodeCase { address: u32, encoding: u32, pad: vec2<u32>, lo: vec4<f32>, hi: vec4<f32> };
@group(0) @binding(1) var<storage, read> cases: array<DecodeCase>;
@group(0) @binding(2) var<storage, read_write> out: array<vec4<f32>>;
@compute @workgroup_size(1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let c = cases[id.x];
    let v = alder_virtual_decode_vertex(c.address, c.encoding, c.lo.xyz, c.hi.xyz);
    let o = id.x * 5u;
    out[o] = vec4<f32>(v.position, 0.0);
    out[o + 1u] = vec4<f32>(v.normal, 0.0);
    out[o + 2u] = v.tangent;
    out[o + 3u] = vec4<f32>(v.uv0, v.uv1);
    out[o + 4u] = v.color;
}
)";
    const gpu::Device& d = device();
    gpu::Queue q = shader_test::gpu_context().queue;
    auto storage = [&](const char* label, const void* data, uint64_t size, gpu::BufferUsage extra) {
        gpu::Buffer b = d.create_buffer(
            {.label = label, .size = size, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst | extra});
        if (data) q.write_buffer(b, 0, data, size);
        return b;
    };
    const uint64_t n = cases.size();
    gpu::Buffer pool = storage("pool", page.data(), page.size(), gpu::BufferUsage::None);
    gpu::Buffer cb = storage("cases", cases.data(), n * sizeof(DecodeCase), gpu::BufferUsage::None);
    // Each case writes five vec4 values of 16 bytes, 80 in all. CopySrc lets the result be read
    // back.
    gpu::Buffer ob = storage("out", nullptr, n * 80, gpu::BufferUsage::CopySrc);
    // The workgroup size is 1, so n workgroups give id.x the values 0 to n - 1, one for each case.
    shader_test::run_compute(src, "main", {pool, cb, ob}, uint32_t(n));
    const std::vector<uint8_t> raw = shader_test::read_buffer(ob);
    ASSERT_EQ(raw.size(), n * 80);
    for (uint64_t i = 0; i < n; ++i) {
        const DecodeCase& c = cases[i];
        const VirtualVertex v =
            virtual_decode_vertex(page, c.address, c.encoding, {c.lo[0], c.lo[1], c.lo[2]}, {c.hi[0], c.hi[1], c.hi[2]});
        // The order repeats the shader's five output vectors, including the zero that fills out
        // position and normal.
        const float want[20] = {v.position[0], v.position[1], v.position[2], 0.0f,         v.normal[0],
                                v.normal[1],   v.normal[2],   0.0f,          v.tangent[0], v.tangent[1],
                                v.tangent[2],  v.tangent[3],  v.uv0[0],      v.uv0[1],     v.uv1[0],
                                v.uv1[1],      v.color[0],    v.color[1],    v.color[2],   v.color[3]};
        float got[20];
        std::memcpy(got, raw.data() + i * 80, 80);
        for (int k = 0; k < 20; ++k)
            EXPECT_LE(ulps(got[k], want[k]), 1u) << "case " << i << " (encoding " << c.encoding << ") value " << k
                                                 << ": " << got[k] << " vs " << want[k];
    }
}

// The writer turns each install into queue writes, and the buffers are read back after the third
// install, so the checks see the final state.
TEST_F(VgGpu, PoolInstallsReachTheGpuBuffersPaddedAndEvictionsZeroTheirEntries) {
    const gpu::Device& d = device();
    auto buffer = [&](const char* label, uint64_t size) {
        return d.create_buffer({.label = label,
                                .size = size,
                                .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst | gpu::BufferUsage::CopySrc});
    };
    auto pool = vg_pool_create({.slot_count = 2, .page_stride = 64, .frame_page_budget = 4, .frame_byte_budget = 1024,
                                .frame_eviction_budget = 4});
    ASSERT_TRUE(pool);
    pool->frame_number = 1;
    auto archive = std::make_shared<VirtualArchive>();
    archive->pages.resize(3);
    auto id = vg_add_mesh(*pool, archive);
    ASSERT_TRUE(id);
    gpu::Buffer table = buffer("vg page table", 3 * 16);
    gpu::Buffer pages = buffer("vg page pool", 2 * 64);
    auto writer = virtual_pool_gpu_writer(shader_test::gpu_context().queue, table, pages);
    // Queue writes must be a multiple of four bytes long, so these seven bytes need one byte of
    // padding.
    const std::vector<uint8_t> odd = {1, 2, 3, 4, 5, 6, 7};  // not a multiple of four
    ASSERT_EQ(vg_install_page(*pool, *writer, 1, *id, 2, false, odd), std::nullopt);
    ASSERT_EQ(vg_install_page(*pool, *writer, 0, *id, 0, true, odd), std::nullopt);
    // Slot 1 still holds page 2, so this install has to evict it and clear its table entry.
    ASSERT_EQ(vg_install_page(*pool, *writer, 1, *id, 1, false, std::vector<uint8_t>(64, 9)), std::nullopt);
    const std::vector<uint8_t> t = shader_test::read_buffer(table);
    const std::vector<uint8_t> p = shader_test::read_buffer(pages);
    ASSERT_EQ(t.size(), 48u);
    ASSERT_EQ(p.size(), 128u);
    GpuVirtualPageTableEntry got[3];
    std::memcpy(got, t.data(), 48);
    // An entry holds the slot plus one, the unpadded length, the mesh ID and the flags. Page 0 in
    // slot 0 gives 1 and 7, with flags 3 because it was installed pinned; an unpinned page has 1.
    EXPECT_EQ(got[0], (GpuVirtualPageTableEntry{1, 7, *id, 3}));
    EXPECT_EQ(got[1], (GpuVirtualPageTableEntry{2, 64, *id, 1}));
    EXPECT_EQ(got[2], GpuVirtualPageTableEntry{});  // evicted by the third install
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 0}));
    // Slot 1 starts at byte 64, and the full-stride page replaces all of its former content.
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 64, p.end()), std::vector<uint8_t>(64, 9));
}

}  // namespace
}  // namespace alder
