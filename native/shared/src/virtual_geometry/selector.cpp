/*
 * Creates the GPU objects for selecting clusters in compute shaders and records the pass that uses
 * them. vg_selector_create checks the configuration and device limits, then makes the buffers,
 * Hi-Z texture, bind groups and pipelines that later frames reuse. Each frame,
 * vg_hierarchy_selection_pass has the input checked, uploads the uniforms and instances, and
 * records one root dispatch followed by the follow-ups, which hand work along through a shared
 * storage buffer. A selector works only with the pool it was created for.
 * vg_registered_cluster_entries separately rebases an archive's cluster entries for the shared
 * tables.
 */
#include "engine/virtual_geometry/selector.hpp"

#include <atomic>
#include <cstring>
#include <string>

#include "engine/renderer/core/layout_entries.hpp"
#include "engine/virtual_geometry/embedded_wgsl.hpp"
#include "engine/virtual_geometry/hiz.hpp"

namespace alder {

namespace {

namespace le = layout_entry;
using TK = VirtualTraversalError::Kind;
constexpr gpu::ShaderStage kCompute = gpu::ShaderStage::Compute;

// Counts from 1, so a created selector differs from a default one, whose identity is 0; the atomic
// keeps numbers distinct across threads.
uint64_t next_selector_identity() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

}  // namespace

std::vector<GpuVirtualClusterEntry> vg_registered_cluster_entries(std::span<const GpuVirtualClusterEntry> entries,
                                                                  uint32_t cluster_base, uint32_t page_table_base,
                                                                  VirtualMeshId mesh, uint32_t material_word) {
    std::vector<GpuVirtualClusterEntry> out(entries.begin(), entries.end());
    for (GpuVirtualClusterEntry& e : out) {
        // The archive's own page number has to be saved before the base is added: page 3 with a
        // table base of 100 leaves 3 in identity[2] and 103 in page_lod_counts[0].
        e.identity[2] = e.page_lod_counts[0];
        e.identity[3] = material_word;
        e.page_lod_counts[0] += page_table_base;
        // The word after each start tells whether that relation is in use. A start is moved only
        // if that word is not zero; an unused first relation gets kVirtualNoParent, while an
        // unused second one keeps its start.
        if (e.relations[1] != 0) e.relations[0] += cluster_base;
        else e.relations[0] = kVirtualNoParent;
        if (e.relations[3] != 0) e.relations[2] += cluster_base;
        e.payload[3] = mesh;
    }
    return out;
}

VgExpected<VirtualGeometrySelector, VirtualTraversalError> vg_selector_create(const gpu::Device& device,
                                                                             const VirtualGeometryPool& pool,
                                                                             const gpu::Buffer& clusters,
                                                                             const gpu::Buffer& page_table,
                                                                             const VirtualSelectorConfig& config) {
    if (config.instance_capacity == 0 || config.drawn_capacity == 0 || config.feedback_capacity == 0 ||
        config.follow_up_size == 0 || !clusters || !page_table)
        return VirtualTraversalError::make(TK::InvalidConfig);
    const gpu::Limits lim = device.limits();
    // These match what is built below: bindings 1 to 8 of the first layout are storage buffers,
    // the pipeline layout has two groups, and dispatch counts assume 64 items per workgroup.
    if (lim.max_storage_buffers_per_shader_stage < 8 || lim.max_bind_groups < 2 ||
        lim.max_compute_invocations_per_workgroup < 64 || lim.max_compute_workgroup_size_x < 64)
        return VirtualTraversalError::make(TK::DeviceLacksLimits);
    const uint64_t binding_limit = std::min<uint64_t>(lim.max_storage_buffer_binding_size, lim.max_buffer_size);
    struct Need {
        const char* name;
        uint64_t bytes;
    };
    // Buffer creation below picks sizes by position, so the order of the rows matters. Each
    // product is widened to 64 bits first; the default work lists take 32768 * 11 * 8 = 2883584
    // bytes.
    const Need needs[] = {
        {"instance buffer", uint64_t(config.instance_capacity) * sizeof(GpuVirtualInstance)},
        {"selected-cluster table", uint64_t(config.drawn_capacity) * sizeof(GpuSelectedVirtualCluster)},
        {"page request list", uint64_t(config.feedback_capacity) * 16},
        {"retain list", uint64_t(config.feedback_capacity) * 12},
        {"work lists", uint64_t(config.follow_up_size) * kVirtualFollowUpPasses * 8},
    };
    for (const Need& n : needs)
        if (n.bytes > binding_limit) return VirtualTraversalError::device_limit(n.name, n.bytes, binding_limit);
    // Follow-up dispatches cover a whole list, so their group count is known now and tested once:
    // 32768 items give 512 groups.
    const uint32_t follow_groups = uint32_t((uint64_t(config.follow_up_size) + 63) / 64);
    if (follow_groups > lim.max_compute_workgroups_per_dimension)
        return VirtualTraversalError::make(TK::TooManyWorkgroups, {follow_groups, lim.max_compute_workgroups_per_dimension});

    VirtualGeometrySelector s;
    s.identity = next_selector_identity();
    s.state.pool_identity = pool.identity;
    s.state.instance_capacity = config.instance_capacity;
    // The capacities are kept twice: by name, and as the words that vg_selection_uniform writes
    // into the uniform block.
    s.state.word_a = s.drawn_capacity = config.drawn_capacity;
    s.state.word_b = s.feedback_capacity = config.feedback_capacity;
    s.state.follow_up_size = config.follow_up_size;
    s.state.workgroup_limit = lim.max_compute_workgroups_per_dimension;

    using BU = gpu::BufferUsage;
    auto buffer = [&](const char* label, uint64_t size, BU usage) {
        return device.create_buffer({.label = label, .size = size, .usage = usage | BU::CopyDst});
    };
    s.feedback_header = buffer("virtual_geometry_feedback_header", kVirtualFeedbackHeaderBytes, BU::Storage | BU::CopySrc);
    s.request_list = buffer("virtual_geometry_request_list", needs[2].bytes, BU::Storage | BU::CopySrc);
    s.retain_list = buffer("virtual_geometry_retain_list", needs[3].bytes, BU::Storage | BU::CopySrc);
    s.uniform = buffer("virtual_geometry_selection_uniform", 224, BU::Uniform);
    s.occlusion = buffer("virtual_geometry_occlusion_uniform", 288, BU::Uniform | BU::CopySrc);
    s.instances = buffer("virtual_geometry_instances", needs[0].bytes, BU::Storage);
    s.work = buffer("virtual_geometry_work_lists", needs[4].bytes, BU::Storage);
    s.drawn = buffer("virtual_geometry_selected_clusters", needs[1].bytes, BU::Storage | BU::CopySrc);

    s.hiz = device.create_texture({.label = "virtual_geometry_hiz",
                                   .size = {kVirtualHizSize, kVirtualHizSize, 1},
                                   .mip_level_count = kVirtualHizMips,
                                   .format = gpu::TextureFormat::R32Float,
                                   .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::StorageBinding |
                                            gpu::TextureUsage::CopyDst | gpu::TextureUsage::CopySrc});
    // A storage texture binding takes a single mip level, so writing the pyramid needs one view
    // per level; the occlusion bind group uses the view of all levels.
    for (uint32_t m = 0; m < kVirtualHizMips; ++m)
        s.hiz_mips.push_back(s.hiz.create_view({.label = "virtual_geometry_hiz_mip", .base_mip_level = m, .mip_level_count = 1}));
    s.hiz_view = s.hiz.create_view({.label = "virtual_geometry_hiz_levels"});

    s.layout0 = device.create_bind_group_layout(
        {.label = "virtual_geometry_selection_layout",
         .entries = {le::uniform(0, kCompute, 224), le::storage(1, kCompute, true), le::storage(2, kCompute, true),
                     le::storage(3, kCompute, true), le::storage(4, kCompute, false), le::storage(5, kCompute, false),
                     le::storage(6, kCompute, false, kVirtualFeedbackHeaderBytes), le::storage(7, kCompute, false),
                     le::storage(8, kCompute, false)}});
    // R32Float cannot be filtered without an extra device feature, hence the unfilterable sample
    // type.
    s.layout1 = device.create_bind_group_layout(
        {.label = "virtual_geometry_occlusion_layout",
         .entries = {le::uniform(0, kCompute, 288), le::texture(1, kCompute, gpu::TextureSampleType::UnfilterableFloat)}});
    // The group is built once and keeps pointing at these cluster and page-table buffers. If they
    // are replaced, it has to be rebuilt or the shaders go on reading the old ones.
    s.group0 = device.create_bind_group({.label = "virtual_geometry_selection_bind_group",
                                         .layout = s.layout0,
                                         .entries = {{.binding = 0, .buffer = s.uniform},
                                                     {.binding = 1, .buffer = clusters},
                                                     {.binding = 2, .buffer = page_table},
                                                     {.binding = 3, .buffer = s.instances},
                                                     {.binding = 4, .buffer = s.work},
                                                     {.binding = 5, .buffer = s.drawn},
                                                     {.binding = 6, .buffer = s.feedback_header},
                                                     {.binding = 7, .buffer = s.request_list},
                                                     {.binding = 8, .buffer = s.retain_list}}});
    s.group1 = device.create_bind_group({.label = "virtual_geometry_occlusion_bind_group",
                                         .layout = s.layout1,
                                         .entries = {{.binding = 0, .buffer = s.occlusion},
                                                     {.binding = 1, .texture_view = s.hiz_view}}});
    s.hiz_layout = device.create_bind_group_layout(
        {.label = "virtual_geometry_hiz_reduce_layout",
         .entries = {le::texture(0, kCompute, gpu::TextureSampleType::UnfilterableFloat),
                     le::storage_texture(1, kCompute, gpu::TextureFormat::R32Float), le::uniform(2, kCompute, 16)}});
    {
        const gpu::PipelineLayout hl = device.create_pipeline_layout(
            {.label = "virtual_geometry_hiz_pipeline_layout", .bind_group_layouts = {s.hiz_layout}});
        const gpu::ShaderModule hm =
            device.create_shader_module({.label = "virtual_geometry_hiz_shader", .code = virtual_hiz_wgsl()});
        s.hiz_reduce = device.create_compute_pipeline(
            {.label = "virtual_geometry_hiz_reduce_pipeline", .layout = hl, .module = hm, .entry_point = "hiz_reduce"});
        s.hiz_downsample = device.create_compute_pipeline(
            {.label = "virtual_geometry_hiz_downsample_pipeline", .layout = hl, .module = hm, .entry_point = "hiz_reduce"});
    }
    s.hiz_reduce_uniform = buffer("virtual_geometry_hiz_reduce_uniform", 16, BU::Uniform);
    // Step i reads level i and writes level i + 1, so nine levels need eight steps, from 256 to
    // 128 down to 2 to 1. Each step has its own uniform buffer, since queue writes to a shared one
    // would all land before the recorded steps run. The uniform bytes are not filled in here.
    for (uint32_t i = 0; i + 1 < kVirtualHizMips; ++i) {
        s.hiz_downsample_uniforms.push_back(buffer("virtual_geometry_hiz_downsample_uniform", 16, BU::Uniform));
        s.hiz_downsample_groups.push_back(
            device.create_bind_group({.label = "virtual_geometry_hiz_downsample_bind_group",
                                      .layout = s.hiz_layout,
                                      .entries = {{.binding = 0, .texture_view = s.hiz_mips[i]},
                                                  {.binding = 1, .texture_view = s.hiz_mips[i + 1]},
                                                  {.binding = 2, .buffer = s.hiz_downsample_uniforms.back()}}}));
    }
    const gpu::PipelineLayout layout = device.create_pipeline_layout(
        {.label = "virtual_geometry_selection_pipeline_layout", .bind_group_layouts = {s.layout0, s.layout1}});
    // The shader source depends on the level, so each pipeline gets a module of its own; they
    // share one layout, which lets the same two bind groups serve them all.
    auto pipeline = [&](uint32_t level, const char* entry, const char* label) {
        const gpu::ShaderModule m =
            device.create_shader_module({.label = "virtual_geometry_selection_shader", .code = virtual_selection_wgsl(level)});
        return device.create_compute_pipeline({.label = label, .layout = layout, .module = m, .entry_point = entry});
    };
    s.selection = pipeline(0, "select_roots", "virtual_geometry_selection_pipeline");
    // The vector order is the run order: entry k is built with level k, so entries must stay in
    // sequence.
    for (uint32_t k = 0; k < kVirtualFollowUpPasses; ++k)
        s.follow_ups.push_back(pipeline(k, "select_follow", "virtual_geometry_follow_up_pipeline"));
    return s;
}

VgExpected<VirtualSelectionOutcome, VirtualTraversalError> vg_hierarchy_selection_pass(
    VirtualGeometrySelector& s, const gpu::Queue& queue, gpu::CommandEncoder& encoder, VirtualGeometryPool& pool,
    std::vector<GpuVirtualInstance>& instances, const VirtualCameraBlock& camera,
    const std::optional<VirtualFrameDescriptor>& descriptor, Profiler* profiler) {
    // Preparation runs before the first write, so a rejected frame leaves the GPU buffers and the
    // encoder as they were. It also fills the root spans, which the instance upload below has to
    // include.
    auto outcome = vg_selection_prepare(s.state, pool, instances, camera);
    if (!outcome) return outcome.error();
    static constexpr uint8_t zeros[kVirtualFeedbackHeaderBytes] = {};
    // The two writes cover 64 + 48 = 112 bytes, the whole header, so old counts are not carried
    // on. Queue writes land before a later submit runs the encoder's commands, so two calls ahead
    // of one submit would both see the second call's data.
    queue.write_buffer(s.feedback_header, 0, zeros, 64);
    queue.write_buffer(s.feedback_header, 64, zeros + 64, 48);
    const auto uniform = vg_selection_uniform(camera, s.state, pool, *outcome);
    queue.write_buffer(s.uniform, 0, uniform.data(), uniform.size());
    std::optional<VirtualHizCaptureRecord> capture;
    // Only the active capture is offered, not the pending one. With none, vg_occlusion_uniform
    // marks history as unusable.
    if (s.active) capture = s.active->frame;
    const auto occlusion = vg_occlusion_uniform(camera, descriptor, capture);
    queue.write_buffer(s.occlusion, 0, occlusion.data(), occlusion.size());
    if (!instances.empty())
        queue.write_buffer(s.instances, 0, instances.data(), instances.size() * sizeof(GpuVirtualInstance));
    // With no instances or no roots there is nothing to dispatch, yet the header has been cleared,
    // so a reader finds zero counts and not stale ones.
    if (outcome->instance_count != 0 && outcome->largest_root_count != 0) {
        gpu::ComputePassDescriptor d{.label = "virtual_geometry_hierarchy_selection"};
        if (profiler) d.timestamp_writes = profiler_pass_timestamps(*profiler, "virtual_geometry_hierarchy_selection");
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass(d);
        pass.set_pipeline(s.selection);
        pass.set_bind_group(0, s.group0);
        pass.set_bind_group(1, s.group1);
        // X covers the largest root count in groups of 64, Y the instances. Three instances with
        // 10, 70 and 130 roots give 3 by 3 groups, so smaller instances get groups past their
        // span, which the shader has to skip by the count in root_span[1].
        pass.dispatch_workgroups(outcome->workgroups_x, outcome->instance_count, 1);
        const uint32_t follow_groups = uint32_t((uint64_t(s.state.follow_up_size) + 63) / 64);
        // Each follow-up consumes what an earlier dispatch wrote to the work buffer, so the order
        // matters. The full list size is dispatched whatever number of items was queued, since the
        // CPU does not read that number back here.
        for (const gpu::ComputePipeline& p : s.follow_ups) {
            pass.set_pipeline(p);
            pass.set_bind_group(0, s.group0);
            pass.set_bind_group(1, s.group1);
            pass.dispatch_workgroups(follow_groups, 1, 1);
        }
        pass.end();
    }
    return *outcome;
}

}  // namespace alder
