// Skinned instances of the ray scene: joint pages, the skinning pass into the vertex megabuffer
// and the dynamic bottom-level structures rebuilt from there.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/stop.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/path_tracer/embedded_wgsl.hpp"
#include "engine/renderer/path_tracer/pt_geometry.hpp"

namespace alder {

namespace {

// Builds only while no pipeline is stored, so later calls reuse the shader, layout and pipeline.
// The binding numbers must match the bind group that pt_skin_instances makes: 0 is the instance's
// parameters, 1 the source vertices (read-only), 2 the writable megabuffer window and 3 the joint
// page.
void skin_pipeline_ensure(Renderer& r, PtState& pt) {
    if (pt.skin_pipeline) return;
    const gpu::Device& d = r.device;
    pt.skin_shader = d.create_shader_module({.label = "pt_skin_shader", .code = std::string(pt_wgsl::pt_skin)});
    constexpr gpu::ShaderStage kC = gpu::ShaderStage::Compute;
    pt.skin_layout = d.create_bind_group_layout(
        {.label = "pt_skin_layout",
         .entries = {layout_entry::uniform(0, kC), layout_entry::storage(1, kC, true),
                     layout_entry::storage(2, kC, false), layout_entry::uniform(3, kC)}});
    const gpu::PipelineLayout pl =
        d.create_pipeline_layout({.label = "pt_skin_pl", .bind_group_layouts = {pt.skin_layout}});
    pt.skin_pipeline = d.create_compute_pipeline(
        {.label = "pt_skin_pipeline", .layout = pl, .module = pt.skin_shader, .entry_point = "cs_skin"});
    // The count sticks at UINT64_MAX instead of wrapping to 0.
    r.pipelines_built_total = r.pipelines_built_total == UINT64_MAX ? UINT64_MAX : r.pipelines_built_total + 1;
}

// Page 0 is joint_buffer itself and page k is joint_pages[k - 1]. A page past the end of that list
// also falls back to joint_buffer, so the bind group gets a buffer for any offset.
const gpu::Buffer& joint_page_buffer(const Renderer& r, uint64_t page) {
    if (page >= 1 && page - 1 < r.joint_pages.size()) return r.joint_pages[size_t(page - 1)].joint_buffer;
    return r.joint_buffer;
}

}  // namespace

// Splits an offset into a page of 1024 entries and a place inside it: 2500 gives page 2, index
// 452. NaN and negative offsets count as 0.
std::array<uint64_t, 2> pt_joint_page_index(float joint_offset) {
    const float o = std::isnan(joint_offset) ? 0.0f : std::max(0.0f, joint_offset);
    // Converting a float of 2^64 or more to uint64_t is undefined, so such values, infinity
    // included, are caught first.
    const uint64_t k = o >= 18446744073709551616.0f ? UINT64_MAX : uint64_t(o);
    return {k / 1024, k % 1024};
}

// A storage binding has to start on the device's offset alignment, which vertex_base * 96 need not
// do. The window therefore starts at the last multiple of unit, and the shader is told how many
// vertices to skip. Base 21, count 10 and unit 8 give first 5, offset 16 * 96 = 1536 and size 15 *
// 96 = 1440.
PtSkinBinding pt_skin_binding(uint32_t vertex_base, uint32_t vertex_count, uint32_t unit) {
    const uint32_t first = vertex_base % std::max<uint32_t>(1, unit);
    return {first, uint64_t(vertex_base - first) * 96, (uint64_t(first) + vertex_count) * 96};
}

// Works in two passes over the instances: the first fills parameters, refreshes dynamic_blas and
// collects bind groups, the second records the dispatches. Entry j of skin_params and dynamic_blas
// belongs to pt.instances[j], which build_acceleration_structures relies on afterwards.
void pt_skin_instances(Renderer& r, PtState& pt, gpu::CommandEncoder& encoder, const ModelPrimitiveMap* models) {
    skin_pipeline_ensure(r, pt);
    const uint32_t unit = pt_vertex_unit(r.device.limits().min_storage_buffer_offset_alignment);
    // One buffer per instance, because all the dispatches share a pass and each needs its own
    // values. The list only grows here.
    while (pt.skin_params.size() < pt.instances.size())
        pt.skin_params.push_back(r.device.create_buffer(
            {.label = "pt_skin_params", .size = sizeof(SkinParams), .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst}));

    struct Dispatch {
        gpu::BindGroup group;
        uint32_t vertex_count;
    };
    std::vector<Dispatch> dispatches;
    for (size_t j = 0; j < pt.instances.size(); ++j) {
        const PtInstance& inst = pt.instances[j];
        const auto [page, index] = pt_joint_page_index(inst.joint_offset);
        SkinParams params{};
        std::memcpy(params.model, inst.model.data(), 64);
        const PtSkinBinding window = pt_skin_binding(inst.vertex_base, inst.vertex_count, unit);
        params.p[0] = window.first_in_window;
        params.p[1] = inst.vertex_count;
        params.p[2] = uint32_t(index);
        r.queue.write_buffer(pt.skin_params[j], 0, &params, sizeof params);

        // A bottom-level structure is created for fixed vertex and index counts, so it is kept
        // while the same primitive with the same counts sits at this place, and replaced
        // otherwise. Only its creation is skipped; its build is recorded again with each
        // acceleration build.
        const bool same = j < pt.dynamic_blas.size() && pt.dynamic_blas[j].model_key == inst.model_key &&
                          pt.dynamic_blas[j].primitive_index == inst.primitive_index &&
                          pt.dynamic_blas[j].vertex_count == inst.vertex_count &&
                          pt.dynamic_blas[j].index_count == inst.index_count;
        if (!same) {
            PtDynamicBlas e{r.device.create_blas({.label = "pt_dyn_blas",
                                                  .flags = gpu::AccelerationStructureFlags::PreferFastBuild,
                                                  .geometries = {{.vertex_format = gpu::VertexFormat::Float32x3,
                                                                  .vertex_count = inst.vertex_count,
                                                                  .index_format = gpu::IndexFormat::Uint32,
                                                                  .index_count = inst.index_count}}}),
                            inst.model_key, inst.primitive_index, inst.vertex_count, inst.index_count};
            if (j < pt.dynamic_blas.size())
                pt.dynamic_blas[j] = std::move(e);
            else
                pt.dynamic_blas.push_back(std::move(e));
        }

        // Without a source vertex buffer there is no dispatch, and the window keeps what the
        // megabuffer already holds. This comes after the block above so that dynamic_blas still
        // has an entry for j.
        if (!models || models->empty()) continue;
        const auto it = models->find(inst.model_key);
        if (it == models->end() || !it->second || inst.primitive_index >= it->second->size()) continue;
        const ModelPrimitive& p = (*it->second)[size_t(inst.primitive_index)];
        if (!p.vertex_buffer || !*p.vertex_buffer) continue;
        if (!pt.skin_layout || !pt.skin_params[j] || !pt.geo_vertices)
            stop("the skinning layout, its parameters and the vertex megabuffer exist");
        gpu::BindGroup bg = r.device.create_bind_group(
            {.label = "pt_skin_bg",
             .layout = pt.skin_layout,
             .entries = {{.binding = 0, .buffer = pt.skin_params[j]},
                         {.binding = 1, .buffer = *p.vertex_buffer},
                         {.binding = 2, .buffer = pt.geo_vertices, .offset = window.offset, .size = window.size},
                         {.binding = 3, .buffer = joint_page_buffer(r, page)}}});
        dispatches.push_back({std::move(bg), inst.vertex_count});
    }
    if (dispatches.empty()) return;
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({.label = "pt_skin"});
    pass.set_pipeline(pt.skin_pipeline);
    for (const Dispatch& d : dispatches) {
        pass.set_bind_group(0, d.group);
        // Rounds up to one group per 64 vertices: 100 vertices take 2 groups.
        pass.dispatch_workgroups((d.vertex_count + 63) / 64, 1, 1);
    }
    pass.end();
}

}  // namespace alder
