/*
 * Resolves mesh IDs to table slots, finds the group a cluster belongs to together with its pages,
 * and decodes packed vertices on the CPU. An ID or cluster index that does not fit comes back as
 * an error value, while archive links leading outside the cluster table stop the program. The
 * vertex decoders take a page span such as page_bytes returns and read it through one
 * little-endian reader. Nothing here keeps state between calls.
 */
#include "engine/virtual_geometry/records.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "base/half_float.hpp"
#include "base/stop.hpp"

#include <unistd.h>

namespace alder {

VirtualPageFile::~VirtualPageFile() {
    // Copying is deleted and the file is shared through a shared_ptr, so the descriptor is closed
    // once, when the last holder lets go. A negative descriptor means there is nothing to close.
    if (fd >= 0) ::close(fd);
}

std::optional<std::span<const uint8_t>> VirtualArchive::page_bytes(uint32_t page) const {
    // Separate buffers are indexed directly; the offset and size in the page records play no part
    // in this form.
    if (const auto* buffers = std::get_if<VirtualPageBuffers>(&page_data)) {
        if (page >= buffers->size()) return std::nullopt;
        return std::span<const uint8_t>((*buffers)[page]);
    }
    const auto* held = std::get_if<VirtualPageBlob>(&page_data);
    if (!held) return std::nullopt;
    const VirtualPageBlob& blob = *held;
    if (!blob || page >= pages.size()) return std::nullopt;
    const VirtualPageRecord& r = pages[page];
    uint64_t start = 0, end = 0;
    // Both sums are checked, because a wrapped end could pass the size test below and give a span
    // outside the blob.
    if (__builtin_add_overflow(page_data_base, r.offset, &start) || __builtin_add_overflow(start, uint64_t(r.size), &end))
        return std::nullopt;
    if (end > blob->size()) return std::nullopt;
    return std::span<const uint8_t>(blob->data() + start, r.size);
}

VgExpected<VirtualMeshSlot*> virtual_resolve_mesh(std::span<VirtualMeshSlot> table, VirtualMeshId id) {
    using K = VirtualGeometryPoolError::Kind;
    if (id == 0) return VirtualGeometryPoolError::make(K::FallbackMesh);
    // Undoes the +1 of virtual_mesh_id: slot 4 with generation 3 has low bits 5, giving index 4.
    // Low bits of zero under a nonzero generation wrap to the largest 64-bit value, which the
    // range test reports as stale.
    const uint64_t index = uint64_t(id & kVirtualMeshIndexMask) - 1;
    if (index >= table.size()) return VirtualGeometryPoolError::make(K::StaleId, {id});
    VirtualMeshSlot& m = table[index];
    // A reused slot carries another generation, so an ID kept from its former mesh fails here
    // instead of reaching the new one.
    if (m.generation != ((id >> 20) & kVirtualMeshGenerationMask)) return VirtualGeometryPoolError::make(K::StaleId, {id});
    switch (m.state) {
    case VirtualMeshState::Live: return &m;
    case VirtualMeshState::Vacant: return VirtualGeometryPoolError::make(K::StaleId, {id});
    case VirtualMeshState::Retiring: return VirtualGeometryPoolError::make(K::RetiringId, {id});
    }
    stop("virtual mesh slot " + std::to_string(index) + " has no known state");
}

VgExpected<VirtualClusterGroup, VirtualResidencyError> virtual_cluster_group(const VirtualArchive& a, uint32_t cluster) {
    const auto& cs = a.clusters;
    if (cluster >= cs.size()) return VirtualResidencyError::cluster_missing(cluster);
    const VirtualClusterRecord& c = cs[cluster];
    VirtualClusterGroup g;
    // A group is the set of clusters sharing the same parents, so it is read back as the child
    // range of the first parent.
    if (c.parent_first != kVirtualNoParent) {
        if (c.parent_first >= cs.size())
            stop("virtual cluster " + std::to_string(cluster) + " has a parent outside its cluster table");
        g.first = cs[c.parent_first].child_first;
        // A cluster with neither parents nor children forms a group of one.
        g.count = cs[c.parent_first].child_count;
    } else if (c.child_count == 0) {
        g.first = cluster;
        g.count = 1;
    } else {
        // A root with children has no parent to ask, so its group is the parent range recorded by
        // its first child.
        if (c.child_first >= cs.size())
            stop("virtual cluster " + std::to_string(cluster) + " has a child outside its cluster table");
        g.first = cs[c.child_first].parent_first;
        g.count = cs[c.child_first].parent_count;
    }
    // The sum is taken in 64 bits, so a first of 4294967295 with a count of 2 is caught rather
    // than wrapping to 1.
    if (uint64_t(g.first) + g.count > cs.size())
        stop("virtual cluster group " + std::to_string(g.first) + "+" + std::to_string(g.count) +
             " is outside its cluster table");
    g.pages.reserve(g.count);
    for (uint32_t i = g.first; i < g.first + g.count; ++i) g.pages.push_back(cs[i].page);
    // Clusters of a group may share pages; unique drops only adjacent repeats, hence the sort.
    // Pages 7, 5, 7 become 5, 7.
    std::sort(g.pages.begin(), g.pages.end());
    g.pages.erase(std::unique(g.pages.begin(), g.pages.end()), g.pages.end());
    return g;
}

// ---- vertex decoding ----

namespace {

// Page bytes as the shaders read them: little-endian words, zero past the end.
struct PageReader {
    std::span<const uint8_t> bytes;
    uint32_t word(uint32_t index) const {
        uint32_t w = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            const uint64_t at = uint64_t(index) * 4 + k;
            if (at < bytes.size()) w |= uint32_t(bytes[at]) << (8 * k);
        }
        return w;
    }
    // Picks the byte out of its word: address 6 is word 1 shifted right by 16 bits.
    uint32_t byte(uint32_t address) const { return (word(address >> 2) >> (8 * (address & 3))) & 0xFF; }
    // Built from single bytes, so the address needs no alignment, which the 30-byte vertex stride
    // relies on.
    uint32_t u16(uint32_t address) const { return byte(address) | (byte(address + 1) << 8); }
    int16_t i16(uint32_t address) const { return int16_t(uint16_t(u16(address))); }
    float f16(uint32_t address) const { return f16_to_f32(uint16_t(u16(address))); }
    float f32(uint32_t address) const {
        // The low two address bits are dropped, so floats must start on a multiple of 4.
        const uint32_t w = word(address >> 2);
        float f;
        std::memcpy(&f, &w, 4);
        return f;
    }
};

}  // namespace

// The clamp matters for -32768 alone, which would otherwise give slightly less than -1.
float virtual_snorm16(int16_t v) { return std::max(float(v) / 32767.0f, -1.0f); }

std::array<float, 3> virtual_octahedral_decode(int16_t wx, int16_t wy) {
    const float x = virtual_snorm16(wx), y = virtual_snorm16(wy);
    std::array<float, 3> n = {x, y, 1.0f - std::fabs(x) - std::fabs(y)};
    // A negative z marks the lower half of the octahedron, whose corners are folded over the
    // diagonals. Input (32767, 32767) gives x = y = 1 and z = -1, and unfolds to (0, 0, -1).
    if (n[2] < 0.0f) {
        n[0] = (1.0f - std::fabs(y)) * (x < 0.0f ? -1.0f : 1.0f);
        n[1] = (1.0f - std::fabs(x)) * (y < 0.0f ? -1.0f : 1.0f);
    }
    const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (float& v : n) v /= len;
    return n;
}

VirtualVertex virtual_decode_vertex(std::span<const uint8_t> page, uint32_t a, uint32_t encoding,
                                    const std::array<float, 3>& lo, const std::array<float, 3>& hi) {
    const PageReader r{page};
    VirtualVertex v;
    if (encoding == uint32_t(VirtualVertexEncoding::Float32)) {
        for (int k = 0; k < 3; ++k) v.position[k] = r.f32(a + 4 * k);
        for (int k = 0; k < 3; ++k) v.normal[k] = r.f32(a + 12 + 4 * k);
        for (int k = 0; k < 4; ++k) v.tangent[k] = r.f32(a + 24 + 4 * k);
        for (int k = 0; k < 2; ++k) v.uv0[k] = r.f32(a + 40 + 4 * k);
        for (int k = 0; k < 2; ++k) v.uv1[k] = r.f32(a + 48 + 4 * k);
        for (int k = 0; k < 4; ++k) v.color[k] = r.f32(a + 56 + 4 * k);
        return v;
    }
    if (encoding != uint32_t(VirtualVertexEncoding::Quantised)) {
        v.normal = {0.0f, 0.0f, 1.0f};
        return v;
    }
    for (int k = 0; k < 3; ++k) {
        // Positions are fractions of the bounds: 0 gives lo and 65535 gives hi, so the bounds must
        // be those the vertex was encoded with.
        const float t = float(r.u16(a + 2 * k)) / 65535.0f;
        v.position[k] = lo[k] + (hi[k] - lo[k]) * t;
    }
    v.normal = virtual_octahedral_decode(r.i16(a + 6), r.i16(a + 8));
    // Bit 0 of the last field says whether a tangent is stored; without it the tangent stays all
    // zeros.
    if (r.u16(a + 28) & 1) {
        const std::array<float, 3> t = virtual_octahedral_decode(r.i16(a + 10), r.i16(a + 12));
        v.tangent = {t[0], t[1], t[2], virtual_snorm16(r.i16(a + 26))};
    }
    for (int k = 0; k < 2; ++k) v.uv0[k] = r.f16(a + 14 + 2 * k);
    for (int k = 0; k < 2; ++k) v.uv1[k] = r.f16(a + 18 + 2 * k);
    for (int k = 0; k < 4; ++k) v.color[k] = float(r.byte(a + 22 + k)) / 255.0f;
    return v;
}

VirtualVertex virtual_decode_cluster_vertex(std::span<const uint8_t> page, const GpuVirtualClusterEntry& e,
                                            uint32_t index) {
    // The stride doubles as the encoding tag. Any other stride becomes encoding 0, which decodes
    // to the default vertex with normal +z.
    const uint32_t encoding = e.payload[2] == kVirtualFloat32VertexBytes    ? uint32_t(VirtualVertexEncoding::Float32)
                              : e.payload[2] == kVirtualQuantisedVertexBytes ? uint32_t(VirtualVertexEncoding::Quantised)
                                                                              : 0u;
    return virtual_decode_vertex(page, e.payload[0] + index * e.payload[2], encoding,
                                 {e.aabb_min_error[0], e.aabb_min_error[1], e.aabb_min_error[2]},
                                 {e.aabb_max_radius[0], e.aabb_max_radius[1], e.aabb_max_radius[2]});
}

}  // namespace alder
