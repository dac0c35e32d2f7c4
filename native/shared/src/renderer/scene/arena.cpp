/*
 * Hands out byte ranges of one shared vertex buffer and one shared index buffer, and reuses them
 * once the GPU is done. An allocation first moves finished retirements into the free lists, then
 * takes a range from each list or from the end, undoes both takes if either passes the size limit,
 * grows the buffers by copying, and uploads the data last. Retiring ties released ranges to a
 * serial that a queue callback completes. The free lists, ends and capacities must agree at all
 * times, so a failed allocation has to leave no trace in the ends.
 */
#include "engine/renderer/scene/arena.hpp"

#include <algorithm>
#include <cstdio>

namespace alder {

namespace {

constexpr gpu::BufferUsage kArenaVertexUsage =
    gpu::BufferUsage::Storage | gpu::BufferUsage::Vertex | gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst;
constexpr gpu::BufferUsage kArenaIndexUsage =
    gpu::BufferUsage::Storage | gpu::BufferUsage::Index | gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst;

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

// Gives the smallest power of two not below v, and 1 for 0. The second test stops at 2^63, where
// one more shift would give 0 and the loop would not end.
uint64_t next_pow2(uint64_t v) {
    uint64_t p = 1;
    while (p < v && p < (uint64_t(1) << 63)) p <<= 1;
    return p;
}

// A range taken by the allocation, and where it came from, for rolling back.
struct Taken {
    uint64_t offset = 0;
    uint64_t size = 0;
    // The end before the take: the value to restore on failure, and the byte count to copy when
    // the buffer grows.
    uint64_t old_end = 0;
    bool from_list = false;
};

Taken take(std::vector<FreeRange>& list, uint64_t& end, uint64_t size) {
    Taken t;
    t.old_end = end;
    t.size = size;
    t.offset = geometry_free_list_take(list, end, size);
    // A list take leaves the end alone and a take at the end moves it, so an unchanged end tells
    // the source. An empty request moves nothing either and is excluded by its size.
    t.from_list = size > 0 && end == t.old_end;
    return t;
}

void give_back(std::vector<FreeRange>& list, uint64_t& end, const Taken& t) {
    if (t.size == 0) return;
    if (t.from_list) {
        list.push_back({t.offset, t.size});
        geometry_free_list_coalesce(list);
    } else {
        end = t.old_end;
    }
}

}  // namespace

uint64_t geometry_arena_size_limit(const gpu::Limits& limits) {
    uint64_t m = std::min<uint64_t>(limits.max_buffer_size, limits.max_storage_buffer_binding_size);
    return m - m % 384;
}

GeometryArena geometry_arena_create(const gpu::Device& device, uint64_t size_limit) {
    GeometryArena a;
    a.serials = revision_counters_new();
    a.size_limit = size_limit;
    if (device) {
        a.vertex_buffer = device.create_buffer(
            {.label = "gpu_driven_shared_vertices", .size = kArenaInitialBytes, .usage = kArenaVertexUsage});
        a.index_buffer = device.create_buffer(
            {.label = "gpu_driven_shared_indices", .size = kArenaInitialBytes, .usage = kArenaIndexUsage});
        a.vertex_capacity = kArenaInitialBytes;
        a.index_capacity = kArenaInitialBytes;
    }
    return a;
}

// First fit, with the start aligned to 4 and the remains on both sides put back: 8 bytes from {6,
// 20} gives offset 8 and leaves {6, 2} and {16, 10}. If nothing fits, the range is cut at the end
// without any check against capacity or limit, which is left to the caller.
uint64_t geometry_free_list_take(std::vector<FreeRange>& list, uint64_t& end, uint64_t size) {
    if (size == 0) return 0;
    for (size_t i = 0; i < list.size(); ++i) {
        FreeRange r = list[i];
        uint64_t a = align4(r.offset);
        if (r.size < a + size - r.offset) continue;
        list[i] = list.back();
        list.pop_back();
        if (a > r.offset) list.push_back({r.offset, a - r.offset});
        uint64_t used = a + size - r.offset;
        if (r.size > used) list.push_back({a + size, r.size - used});
        return a;
    }
    uint64_t a = align4(end);
    end = a + size;
    return a;
}

// Joins ranges that touch exactly, so {0, 16} and {16, 8} become {0, 24}. Sorting comes first
// because takes and returns leave the list in no order.
void geometry_free_list_coalesce(std::vector<FreeRange>& list) {
    std::sort(list.begin(), list.end(), [](const FreeRange& x, const FreeRange& y) { return x.offset < y.offset; });
    std::vector<FreeRange> out;
    for (const FreeRange& r : list) {
        if (!out.empty() && out.back().offset + out.back().size == r.offset)
            out.back().size += r.size;
        else
            out.push_back(r);
    }
    list = std::move(out);
}

// Up to one step the capacity is a power of two, so an end of 100,000 gives 131,072. Above it,
// whole steps are used, so 70,000,000 gives 134,217,728.
uint64_t geometry_arena_grown_capacity(uint64_t end, uint64_t size_limit) {
    uint64_t c = end > kArenaStepBytes ? (end + kArenaStepBytes - 1) / kArenaStepBytes * kArenaStepBytes
                                       : std::max<uint64_t>(kArenaInitialBytes, next_pow2(end));
    return std::min(c, size_limit);
}

std::optional<ArenaAllocation> geometry_arena_allocate(GeometryArena& arena, const gpu::Device& device,
                                                       const gpu::Queue& queue, const Vertex3D* vertices,
                                                       uint32_t vertex_count, const uint32_t* indices,
                                                       uint32_t index_count) {
    uint64_t completed = arena.serials.completed ? arena.serials.completed->load() : 0;
    std::vector<ArenaRetirement> still;
    for (const ArenaRetirement& r : arena.pending_frees) {
        // The GPU may still be reading this range, so it waits for a later allocation.
        if (r.serial > completed) {
            still.push_back(r);
            continue;
        }
        if (r.allocation.vertex_bytes > 0)
            arena.vertex_free.push_back({r.allocation.vertex_offset, r.allocation.vertex_bytes});
        if (r.allocation.index_bytes > 0)
            arena.index_free.push_back({r.allocation.index_offset, r.allocation.index_bytes});
    }
    arena.pending_frees = std::move(still);
    geometry_free_list_coalesce(arena.vertex_free);
    geometry_free_list_coalesce(arena.index_free);

    uint64_t vertex_bytes = uint64_t(vertex_count) * kVertex3DStride;
    uint64_t index_bytes = uint64_t(index_count) * 4;
    Taken v = take(arena.vertex_free, arena.vertex_end, vertex_bytes);
    Taken ix = take(arena.index_free, arena.index_end, index_bytes);

    // Either side alone can fail, but both are given back, so no half allocation stays behind.
    if (v.offset + vertex_bytes > arena.size_limit || ix.offset + index_bytes > arena.size_limit) {
        give_back(arena.vertex_free, arena.vertex_end, v);
        give_back(arena.index_free, arena.index_end, ix);
        if (!arena.full_warned) {
            arena.full_warned = 1;
            std::fprintf(stderr,
                         "alder: gpu-driven geometry arena is full at %llu MB (device limit); further static "
                         "meshes keep dedicated buffers\n",
                         static_cast<unsigned long long>(arena.size_limit / 1048576));
        }
        return std::nullopt;
    }
    uint64_t v_new = v.offset + vertex_bytes > arena.vertex_capacity
                         ? geometry_arena_grown_capacity(v.offset + vertex_bytes, arena.size_limit)
                         : arena.vertex_capacity;
    uint64_t i_new = ix.offset + index_bytes > arena.index_capacity
                         ? geometry_arena_grown_capacity(ix.offset + index_bytes, arena.size_limit)
                         : arena.index_capacity;
    // Only a range cut at the end can cause growth, since list ranges lie below the old end and so
    // within the capacity.
    if (v_new != arena.vertex_capacity || i_new != arena.index_capacity) {
        gpu::CommandEncoder enc = device.create_command_encoder({.label = "gpu_geometry_arena_grow"});
        auto grow = [&](gpu::Buffer& buf, uint64_t& cap, uint64_t new_cap, uint64_t old_end, const char* label,
                        gpu::BufferUsage usage) {
            if (new_cap == cap) return;
            gpu::Buffer fresh = device.create_buffer({.label = label, .size = new_cap, .usage = usage});
            // This keeps everything handed out before this call; the new range starts at or after
            // old_end and is uploaded below.
            if (old_end > 0 && buf) enc.copy_buffer_to_buffer(buf, 0, fresh, 0, old_end);
            buf = fresh;
            cap = new_cap;
        };
        grow(arena.vertex_buffer, arena.vertex_capacity, v_new, v.old_end, "gpu_driven_shared_vertices",
             kArenaVertexUsage);
        grow(arena.index_buffer, arena.index_capacity, i_new, ix.old_end, "gpu_driven_shared_indices",
             kArenaIndexUsage);
        arena.generation += 1;
        queue.submit(enc.finish());
    }

    // Uploads follow the growth because it may have replaced the buffer handles.
    if (vertex_bytes > 0) queue.write_buffer(arena.vertex_buffer, v.offset, vertices, size_t(vertex_bytes));
    if (index_bytes > 0) queue.write_buffer(arena.index_buffer, ix.offset, indices, size_t(index_bytes));
    ArenaAllocation out;
    out.vertex_offset = v.offset;
    out.vertex_bytes = vertex_bytes;
    out.index_offset = ix.offset;
    out.index_bytes = index_bytes;
    out.first_index = uint32_t(ix.offset / 4);
    // Exact only while vertex offsets are multiples of the stride. Whole vertices packed from 0
    // keep that as long as the stride is a multiple of 4, so that alignment adds no gap.
    out.base_vertex = uint32_t(v.offset / kVertex3DStride);
    return out;
}

void geometry_arena_retire(GeometryArena& arena, const gpu::Queue& queue, std::vector<ArenaAllocation>& released) {
    if (released.empty()) return;
    if (!arena.serials.submitted) arena.serials = revision_counters_new();
    uint64_t serial = arena.serials.submitted->fetch_add(1) + 1;
    for (const ArenaAllocation& a : released) arena.pending_frees.push_back({serial, a});
    released.clear();
    if (queue) {
        // The callback holds the counter, not the arena, so it may run after the arena is gone. It
        // covers work submitted before this call, so commands that read the released ranges must
        // be submitted first.
        std::shared_ptr<std::atomic<uint64_t>> completed = arena.serials.completed;
        queue.on_submitted_work_done([completed, serial] { revision_raise(*completed, serial); });
    }
}

// Without a state or a test the box is visible. The negated comparison also makes a box with a NaN
// extent visible.
bool occlusion_test_box(const OcclusionState* occlusion, const float mn[3], const float mx[3], const Mat4f& view_proj) {
    if (!occlusion || !occlusion->test) return true;
    for (int a = 0; a < 3; ++a)
        if (!(mx[a] - mn[a] > 1e-4f)) return true;  // degenerate boxes count as visible
    return occlusion->test(mn, mx, view_proj);
}

}  // namespace alder
