/*
 * Reduces a depth view into the selector's mip levels with compute passes and tracks the result as
 * a capture. Recording computes the level sizes on the CPU, encodes one pass per level and leaves
 * the capture pending. Promotion then makes it active, and a reset drops both captures, so
 * promotion must come after the recorded work is submitted. The pyramid itself stays in the
 * selector's texture, while the capture holds the frame data and the covered instances.
 */
#include "engine/virtual_geometry/hiz.hpp"

#include <algorithm>

#include "base/stop.hpp"
#include "engine/virtual_geometry/embedded_wgsl.hpp"

namespace alder {

std::string virtual_hiz_wgsl() { return std::string(vg_wgsl::hiz_reduce); }

// Zero sizes become 1, and halving rounds up so an odd last texel keeps a destination and no side
// reaches 0. A 100 × 3 source gives 100 × 3, 50 × 2, 25 × 1, 13 × 1 and so on down to 1 × 1.
std::array<VirtualHizStep, kVirtualHizMips> vg_hiz_chain(uint32_t width, uint32_t height) {
    std::array<VirtualHizStep, kVirtualHizMips> out{};
    std::array<uint32_t, 2> s = {std::max(1u, width), std::max(1u, height)};
    std::array<uint32_t, 2> d = {std::min(s[0], kVirtualHizSize), std::min(s[1], kVirtualHizSize)};
    out[0] = {s, d};
    for (uint32_t i = 1; i < kVirtualHizMips; ++i) {
        s = d;
        d = {(s[0] + 1) / 2, (s[1] + 1) / 2};
        out[i] = {s, d};
    }
    return out;
}

// The ascending order is what std::unique and the binary search in vg_streaming_service_record
// depend on.
std::vector<std::array<uint32_t, 3>> vg_hiz_covered(std::span<const GpuVirtualInstance> instances) {
    std::vector<std::array<uint32_t, 3>> out;
    out.reserve(instances.size());
    for (const GpuVirtualInstance& in : instances)
        out.push_back({in.instance_info[0], in.instance_info[1], in.instance_info[3]});
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void vg_hiz_reduce_record(VirtualGeometrySelector& s, const gpu::Device& device, const gpu::Queue& queue,
                          gpu::CommandEncoder& encoder, const gpu::TextureView& source, uint32_t width,
                          uint32_t height, const VirtualFrameDescriptor& descriptor,
                          std::span<const GpuVirtualInstance> instances) {
    if (s.hiz_mips.size() != kVirtualHizMips) stop("virtual Hi-Z texture owns a view per level");
    const auto chain = vg_hiz_chain(width, height);
    auto pass = [&](const char* label, const gpu::ComputePipeline& p, const gpu::BindGroup& g, const VirtualHizStep& st) {
        gpu::ComputePassEncoder c = encoder.begin_compute_pass({.label = label});
        c.set_pipeline(p);
        c.set_bind_group(0, g);
        // Rounds up to whole groups of 8 texels: a side of 13 gives (13 + 7) / 8 = 2.
        c.dispatch_workgroups((st.destination[0] + 7) / 8, (st.destination[1] + 7) / 8, 1);
        c.end();
    };
    const uint32_t first[4] = {chain[0].source[0], chain[0].source[1], chain[0].destination[0], chain[0].destination[1]};
    queue.write_buffer(s.hiz_reduce_uniform, 0, first, 16);
    // The group keeps the source view of the call that built it until vg_hiz_reset clears it.
    if (!s.hiz_reduce_group)
        s.hiz_reduce_group = device.create_bind_group({.label = "virtual_geometry_hiz_reduce_bind_group",
                                                       .layout = s.hiz_layout,
                                                       .entries = {{.binding = 0, .texture_view = source},
                                                                   {.binding = 1, .texture_view = s.hiz_mips[0]},
                                                                   {.binding = 2, .buffer = s.hiz_reduce_uniform}}});
    pass("virtual_geometry_hiz_reduce", s.hiz_reduce, s.hiz_reduce_group, chain[0]);
    for (uint32_t i = 0; i + 1 < kVirtualHizMips; ++i) {
        const VirtualHizStep& st = chain[i + 1];
        const uint32_t sizes[4] = {st.source[0], st.source[1], st.destination[0], st.destination[1]};
        // Queue writes land before the encoded passes run, so each level needs its own uniform
        // buffer; a shared one would show the last sizes to every pass.
        queue.write_buffer(s.hiz_downsample_uniforms[i], 0, sizes, 16);
        pass("virtual_geometry_hiz_downsample", s.hiz_downsample, s.hiz_downsample_groups[i], st);
    }
    VirtualHizCapture c;
    c.covered = vg_hiz_covered(instances);
    c.frame = {descriptor.stamp, descriptor.view_projection, descriptor.view, descriptor.width, descriptor.height};
    s.pending = std::move(c);
    if (s.captures_recorded != UINT64_MAX) ++s.captures_recorded;
}

void vg_hiz_promote(VirtualGeometrySelector& s) {
    if (!s.pending) return;
    s.active = std::move(s.pending);
    // A moved-from optional still holds a value, so without this the next promotion would install
    // an emptied capture.
    s.pending.reset();
    if (s.captures_promoted != UINT64_MAX) ++s.captures_promoted;
}

void vg_hiz_reset(VirtualGeometrySelector& s) {
    s.active.reset();
    s.pending.reset();
    s.hiz_reduce_group = {};
}

}  // namespace alder
