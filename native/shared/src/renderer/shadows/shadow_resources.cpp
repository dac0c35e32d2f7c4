/*
 * Builds the GPU objects and starting state that the shadow passes draw into and sample from. Raw
 * settings pass through a strict 16-bit parser into one sizing decision, which fixes how many
 * virtual pages exist and how many uniform blocks are reserved for them. Creation then runs in
 * dependency order: textures before their views, layouts before bind groups and pipelines, and the
 * sizing decision before the objects it measures. Cascade objects are made in every configuration,
 * while virtual-page and local-light objects depend on their own switches. One uniform layout
 * serves the cascade, virtual-page and local-light buffers, so the same caster pipelines can read
 * from each.
 */
#include "engine/renderer/shadows/shadow_resources.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/render_tier.hpp"
#include "engine/renderer/shadows/virtual_shadow_receiver_demand.hpp"
#include "platform/os/os.hpp"

namespace alder {
namespace shadow_wgsl {
// A const at namespace scope has internal linkage by default; without extern these lines would
// define separate empty views here instead of naming the shared shader texts.
extern const std::string_view foliage_wind;
extern const std::string_view shadow_shader;
extern const std::string_view shadow_shader_cutout;
extern const std::string_view shadow_shader_skinned;
}  // namespace shadow_wgsl

namespace {

std::array<float, 16> identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

}  // namespace

// Parses strictly, then clamps whichever value won, so the default is bounded too: default 8 with
// upper bound 4 gives 4. Text "0" is a valid number but comes back as 1.
uint16_t vsm_u16_parse(std::optional<std::string_view> raw, uint16_t default_value, uint16_t upper_bound) {
    uint32_t value = default_value;
    if (raw) {
        std::string_view s = *raw;
        // Only one sign is dropped: "+12" reads as 12, "++12" fails on the second sign, and a lone
        // "+" leaves nothing and falls back to the default.
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        bool ok = !s.empty();
        uint32_t v = 0;
        for (char ch : s) {
            // Testing v before the next digit is added keeps the arithmetic inside 32 bits: the
            // largest value that passes is 65535, and 65535 * 10 + 9 = 655359.
            if (ch < '0' || ch > '9' || v > 65535) {
                ok = false;
                break;
            }
            v = v * 10 + static_cast<uint32_t>(ch - '0');
        }
        // The loop tests v only before adding a digit, so a number that goes over the limit on its
        // last digit, such as 65536, is caught here.
        if (ok && v <= 65535) value = v;
    }
    // An upper bound of 0 is raised to 1, because std::clamp requires its low end not to exceed
    // its high end.
    const uint32_t hi = std::max<uint32_t>(upper_bound, 1);
    return static_cast<uint16_t>(std::clamp<uint32_t>(value, 1, hi));
}

uint16_t vsm_env_u16(const char* name, uint16_t default_value, uint16_t upper_bound) {
    // Bytes that are not valid text read as unset.
    const os::EnvValue v = os::env_read(name);
    // Stays empty unless the variable holds readable text, which makes the parser fall back to the
    // default. It is a view, so v has to stay alive until the parse returns.
    std::optional<std::string_view> raw;
    if (v.kind == os::EnvRead::Text) raw = v.text;
    return vsm_u16_parse(raw, default_value, upper_bound);
}

// Turns the request, the tier and the device limits into sizes that creation can use directly.
// When the path is off, the page count drops to at most 1, which in turn holds the budget at 1
// whatever the settings say.
VsmConfig vsm_config_decide(bool requested, uint8_t render_tier, uint32_t max_texture_array_layers,
                            uint64_t max_buffer_size, std::optional<std::string_view> physical_pages_raw,
                            std::optional<std::string_view> page_budget_raw) {
    VsmConfig c;
    c.requested = requested;
    if (render_tier != 0) {
        // With a known tier, the request counts only on the high-end tier, and the reason text
        // tells a refused request from one never made.
        c.enabled = requested && render_tier == kTierHighEnd;
        c.reason = c.enabled ? "high-tier-vsm" : requested ? "lower-tier-csm-fallback" : "not-requested";
    } else {
        // A tier of 0 cannot veto anything, so the request alone decides.
        c.enabled = requested;
        c.reason = requested ? "high-tier-vsm" : "not-requested";
    }
    // Independent of the request: an undetermined tier counts as high here, matching the branch
    // above.
    c.high_tier = render_tier == kTierHighEnd || render_tier == 0;
    const uint32_t p0 = c.enabled ? vsm_u16_parse(physical_pages_raw, 256, 4096) : 1;
    // Each physical page takes one texture array layer, so the device limit caps the count. A
    // setting of 1000 on a device with 256 layers gives 256.
    c.physical_pages = static_cast<uint16_t>(std::min<uint64_t>({p0, max_texture_array_layers, 65535}));
    // Counts the 524288-byte uniform blocks that fit in one buffer: a 256 MiB limit gives 512, a 2
    // MiB limit gives 4. The floor of 1 keeps the budget usable as a count even when not a single
    // block fits.
    const uint64_t blocks =
        std::max<uint64_t>(1, std::min<uint64_t>(65535, max_buffer_size / k_vsm_uniform_bytes_per_page));
    // The budget may exceed neither the page pool nor the blocks one buffer can hold. With 256
    // pages and 4 blocks the bound is 4, so the default budget of 8 becomes 4.
    const uint64_t b_max = std::min<uint64_t>({64, c.physical_pages, blocks});
    c.page_budget = vsm_u16_parse(page_budget_raw, 8, static_cast<uint16_t>(b_max));
    return c;
}

// Builds one square of pages per level, orders each from the grid centre, then merges the three
// lists into one.
std::vector<VirtualShadowPageKey> vsm_centre_fallback_pages() {
    struct Block {
        uint16_t lo, hi;
    };
    // Inclusive bounds, symmetric on the 32-page axis since each pair sums to 31. The sides are
    // 12, 8 and 4 pages, giving 144 + 64 + 16 = 224 keys.
    const Block blocks[3] = {{10, 21}, {12, 19}, {14, 17}};
    std::vector<VirtualShadowPageKey> lists[3];
    for (uint8_t level = 0; level < 3; ++level) {
        for (uint16_t y = blocks[level].lo; y <= blocks[level].hi; ++y)
            for (uint16_t x = blocks[level].lo; x <= blocks[level].hi; ++x) lists[level].push_back({0, x, y, level, 0});
        // Sorting happens per level, before the merge, so each list enters the interleave already
        // in ring order.
        std::sort(lists[level].begin(), lists[level].end(), centre_ring_order);
    }
    return vsm_demand_interleave({lists[0], lists[1], lists[2]});
}

// Shared by the three caster pipelines so their depths stay comparable within one map. The bias is
// positive and smaller depth wins, so stored depths move away from the light, which reduces
// surfaces shadowing themselves. The stencil masks are 0 because the format has no stencil part.
gpu::DepthStencilState shadow_caster_depth_state() {
    return {.format = gpu::TextureFormat::Depth32Float,
            .depth_write_enabled = true,
            .depth_compare = gpu::CompareFunction::Less,
            .stencil_read_mask = 0,
            .stencil_write_mask = 0,
            .depth_bias = 1,
            .depth_bias_slope_scale = 1.0f,
            .depth_bias_clamp = 0.0f};
}

// The newline between the two texts keeps the last line of the first from running into the second;
// a closing line comment there would otherwise swallow shader code.
std::string shadow_shader_text() {
    return std::string(shadow_wgsl::foliage_wind) + "\n" + std::string(shadow_wgsl::shadow_shader);
}
std::string shadow_shader_cutout_text() {
    return std::string(shadow_wgsl::foliage_wind) + "\n" + std::string(shadow_wgsl::shadow_shader_cutout);
}
std::string shadow_shader_skinned_text() { return std::string(shadow_wgsl::shadow_shader_skinned); }

// Reads the tier cell once, at the time of the call. If the tier is settled later, the record
// keeps the sizes and the decision made here.
ShadowResources shadow_resources_create(const gpu::Device& device, const gpu::VertexBufferLayout& vertex_layout,
                                        const gpu::BindGroupLayout& joint_layout) {
    return shadow_resources_create_for_tier(device, vertex_layout, joint_layout, render_tier_cell_get());
}

// Steps depend on earlier ones: the uniform layout must exist before any per-draw bind group or
// pipeline, and the VSM decision before the page textures, the uniform buffer and the page state
// sized from it.
ShadowResources shadow_resources_create_for_tier(const gpu::Device& device,
                                                 const gpu::VertexBufferLayout& vertex_layout,
                                                 const gpu::BindGroupLayout& joint_layout, uint8_t render_tier) {
    using gpu::TextureUsage;
    ShadowResources s;
    const gpu::Limits limits = device.limits();

    // 1. Cascade targets.
    s.depth_cascades = device.create_texture({.label = "shadow_depth_cascades",
                                              .size = {k_cascade_map_size, k_cascade_map_size, k_cascade_count},
                                              .format = gpu::TextureFormat::Depth32Float,
                                              .usage = TextureUsage::CopySrc | TextureUsage::CopyDst |
                                                       TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
    // A render attachment must be a single layer, so each cascade gets its own 2D view; the
    // sampling bind group below uses the same views.
    for (uint32_t i = 0; i < k_cascade_count; ++i)
        s.cascade_views[i] = s.depth_cascades.create_view({.label = "shadow_depth_cascade_" + std::to_string(i),
                                                           .dimension = gpu::TextureViewDimension::D2,
                                                           .base_array_layer = i,
                                                           .array_layer_count = 1});
    // Covers the three layers at once, for shaders that pick the cascade by array index.
    s.cascades_array_view = s.depth_cascades.create_view(
        {.label = "shadow_depth_cascades", .dimension = gpu::TextureViewDimension::D2Array});
    for (uint32_t i = 0; i < k_cascade_count; ++i) {
        // Size and format match one cascade layer, because depth copies must cover a whole
        // subresource of the same format. The usage allows rendering and copying out but not
        // sampling, so its contents reach a shader only through a copy.
        s.static_depth[i] = device.create_texture({.label = "shadow_static_depth_cascade_" + std::to_string(i),
                                                   .size = {k_cascade_map_size, k_cascade_map_size, 1},
                                                   .format = gpu::TextureFormat::Depth32Float,
                                                   .usage = TextureUsage::CopySrc | TextureUsage::RenderAttachment});
        s.static_depth_views[i] = s.static_depth[i].create_view();
    }

    // 2. Comparison sampler and the sampling bind group.
    s.sampler = device.create_sampler({.label = "shadow_sampler",
                                       .mag_filter = gpu::FilterMode::Linear,
                                       .min_filter = gpu::FilterMode::Linear,
                                       .mipmap_filter = gpu::MipmapFilterMode::Nearest,
                                       .compare = gpu::CompareFunction::LessEqual});
    {
        // Bindings 0 to 2 are the cascades and 3 the sampler. The sampler was created with a
        // compare function, so its entry must be of the comparison type, and the textures must be
        // declared as depth.
        gpu::BindGroupLayoutDescriptor desc{.label = "shadow_sample_layout"};
        for (uint32_t b = 0; b < 3; ++b)
            desc.entries.push_back({.binding = b,
                                    .visibility = gpu::ShaderStage::Fragment,
                                    .texture = {.sample_type = gpu::TextureSampleType::Depth}});
        desc.entries.push_back({.binding = 3,
                                .visibility = gpu::ShaderStage::Fragment,
                                .sampler = {.type = gpu::SamplerBindingType::Comparison}});
        s.sample_layout = device.create_bind_group_layout(desc);
        s.sample_bg = device.create_bind_group({.label = "shadow_sample_bg",
                                                .layout = s.sample_layout,
                                                .entries = {{.binding = 0, .texture_view = s.cascade_views[0]},
                                                            {.binding = 1, .texture_view = s.cascade_views[1]},
                                                            {.binding = 2, .texture_view = s.cascade_views[2]},
                                                            {.binding = 3, .sampler = s.sampler}}});
    }

    // 3. Per-draw uniform pool.
    s.uniform_layout =
        device.create_bind_group_layout({.label = "shadow_uniform_layout",
                                         .entries = {{.binding = 0,
                                                      .visibility = gpu::ShaderStage::Vertex,
                                                      .buffer = {.type = gpu::BufferBindingType::Uniform,
                                                                 .has_dynamic_offset = true,
                                                                 .min_binding_size = k_shadow_uniform_size}}}});
    // Holds 1572864 / 256 = 6144 slots, which is three cascade windows of 524288 bytes. Each
    // window has 2048 slots: 1792 for static casters, then 256 for dynamic ones starting at byte
    // 458752.
    s.uniform_buf = device.create_buffer({.label = "shadow_uniform_buf",
                                          .size = k_shadow_uniform_buffer_size,
                                          .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    // Binds just one 160-byte record at offset 0; the dynamic offset given at draw time selects
    // the slot. Binding the whole buffer instead would push any non-zero offset past its end.
    auto uniform_bg = [&](const char* label, const gpu::Buffer& buffer) {
        return device.create_bind_group(
            {.label = label,
             .layout = s.uniform_layout,
             .entries = {{.binding = 0, .buffer = buffer, .offset = 0, .size = k_shadow_uniform_size}}});
    };
    s.uniform_bg = uniform_bg("shadow_uniform_bg", s.uniform_buf);

    // 4. Caster pipelines, built on first use.
    s.cutout_tex_layout =
        device.create_bind_group_layout({.label = "shadow_cutout_tex_layout",
                                         .entries = {{.binding = 0,
                                                      .visibility = gpu::ShaderStage::Fragment,
                                                      .texture = {.sample_type = gpu::TextureSampleType::Float}},
                                                     {.binding = 1,
                                                      .visibility = gpu::ShaderStage::Fragment,
                                                      .sampler = {.type = gpu::SamplerBindingType::Filtering}},
                                                     {.binding = 2,
                                                      .visibility = gpu::ShaderStage::Fragment,
                                                      .buffer = {.type = gpu::BufferBindingType::Uniform}}}});
    const gpu::DepthStencilState depth = shadow_caster_depth_state();
    // Captures the depth state and vertex layout by reference and is used only within this
    // function. Culling is off, so both sides of a triangle cast and open meshes still give a
    // shadow from either direction.
    auto caster = [&](const char* label, const char* module_label, std::string code, const char* layout_label,
                      std::vector<gpu::BindGroupLayout> groups, const char* vs, const char* fs) {
        gpu::ShaderModule module = device.create_shader_module({.label = module_label, .code = std::move(code)});
        gpu::PipelineLayout layout =
            device.create_pipeline_layout({.label = layout_label, .bind_group_layouts = std::move(groups)});
        gpu::RenderPipelineDescriptor desc{
            .label = label,
            .layout = layout,
            .vertex = {.module = module, .entry_point = vs, .buffers = {vertex_layout}},
            .primitive = {.front_face = gpu::FrontFace::Ccw, .cull_mode = gpu::CullMode::None},
            .depth_stencil = depth};
        // Without a fragment stage the pass writes rasterised depth alone. Only the cutout
        // pipeline passes an entry point, as it has to read a texture per fragment.
        if (fs) desc.fragment = gpu::FragmentState{.module = module, .entry_point = fs};
        return lazy_render_pipeline_new(device, desc);
    };
    s.pipeline = caster("shadow_pipeline", "shadow_shader", shadow_shader_text(), "shadow_pipeline_layout",
                        {s.uniform_layout}, "vs_shadow", nullptr);
    s.pipeline_cutout = caster("shadow_pipeline_cutout", "shadow_shader_cutout", shadow_shader_cutout_text(),
                               "shadow_cutout_pipeline_layout", {s.uniform_layout, s.cutout_tex_layout},
                               "vs_shadow_cutout", "fs_shadow_cutout");
    // Group 0 has the same layout in the three pipelines, but group 1 holds joints here and a
    // texture set for cutouts, so a change between those two needs group 1 bound again.
    s.pipeline_skinned =
        caster("shadow_pipeline_skinned", "shadow_shader_skinned", shadow_shader_skinned_text(),
               "shadow_skinned_pipeline_layout", {s.uniform_layout, joint_layout}, "vs_shadow_skinned", nullptr);

    // 6. The VSM decision.
    const os::EnvValue pages_env = os::env_read("ALDER_VSM_PHYSICAL_PAGES");
    const os::EnvValue budget_env = os::env_read("ALDER_VSM_PAGE_BUDGET");
    // Returns a view into the value it is given, so both environment values are kept as named
    // locals until the decision is made.
    auto raw = [](const os::EnvValue& v) {
        return v.kind == os::EnvRead::Text ? std::optional<std::string_view>(v.text) : std::nullopt;
    };
    s.vsm = vsm_config_decide(vsm_enabled(), render_tier, limits.max_texture_array_layers, limits.max_buffer_size,
                              raw(pages_env), raw(budget_env));
    // Also valid with the path off, where it is at most 1; the page state further down is created
    // from it in both cases.
    const uint32_t pages = s.vsm.physical_pages;

    // 7. VSM resources.
    if (s.vsm.enabled) {
        // One layer per physical page. At the default 256 pages this is 132 * 132 * 4 * 256 bytes,
        // about 17 MiB.
        s.vsm_physical_depth_pages =
            device.create_texture({.label = "vsm_physical_depth_pages",
                                   .size = {k_vsm_page_texels, k_vsm_page_texels, pages},
                                   .format = gpu::TextureFormat::Depth32Float,
                                   .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
        // The index in this list is the physical page number, which is also the array layer.
        s.vsm_physical_page_views.reserve(pages);
        for (uint32_t i = 0; i < pages; ++i)
            s.vsm_physical_page_views.push_back(
                s.vsm_physical_depth_pages.create_view({.label = "vsm_physical_depth_page",
                                                        .dimension = gpu::TextureViewDimension::D2,
                                                        .base_array_layer = i,
                                                        .array_layer_count = 1}));
        s.vsm_physical_depth_array = s.vsm_physical_depth_pages.create_view(
            {.label = "vsm_physical_depth_array", .dimension = gpu::TextureViewDimension::D2Array});
        // One texel per virtual page and one layer per level. It can be filled by copies or queue
        // writes and read in shaders, but not rendered to.
        s.vsm_directional_page_table =
            device.create_texture({.label = "vsm_directional_page_table",
                                   .size = {k_vsm_pages_per_axis, k_vsm_pages_per_axis, k_vsm_levels},
                                   .format = gpu::TextureFormat::R32Uint,
                                   .usage = TextureUsage::CopyDst | TextureUsage::TextureBinding});
        s.vsm_directional_page_table_array = s.vsm_directional_page_table.create_view(
            {.label = "vsm_directional_page_table_array", .dimension = gpu::TextureViewDimension::D2Array});
        // One 524288-byte block for each page that may be drawn in a frame: the default budget of
        // 8 takes 4 MiB. The budget was bounded by the device's buffer size for this allocation.
        s.vsm_render_uniforms =
            device.create_buffer({.label = "vsm_render_uniforms",
                                  .size = uint64_t(s.vsm.page_budget) * k_vsm_uniform_bytes_per_page,
                                  .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
        s.vsm_render_uniform_bg = uniform_bg("vsm_render_uniform_bg", s.vsm_render_uniforms);
        s.vsm_sampling_params = device.create_buffer({.label = "vsm_sampling_params",
                                                      .size = k_vsm_sampling_params_size,
                                                      .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
        s.gpu_receiver = vsm_gpu_receiver_new(limits, os::env_text("ALDER_VSM_GPU_RECEIVER"));
    }

    // 8. Page-cache and local-light state.
    s.vsm_state = virtual_shadow_state_new(s.vsm.enabled, uint16_t(pages), s.vsm.page_budget);
    // The state above exists with the path on or off; this block links it to the GPU objects made
    // in step 7. It tests the same flag as that step, which is why gpu_receiver can be
    // dereferenced without a check.
    if (s.vsm.enabled) {
        VirtualShadowState& v = s.vsm_state;
        v.gpu_resources = true;
        v.page_table_texture = s.vsm_directional_page_table;
        v.params_buffer = s.vsm_sampling_params;
        v.receiver.enabled = s.gpu_receiver->enabled;
        v.fallback = vsm_centre_fallback_pages();
        v.local_lights.reserve(k_vsm_max_local_lights);
    }
    // Decided by its own switch and the tier, not by the VSM decision, so either feature can be on
    // without the other.
    if (local_light_shadows_enabled(render_tier)) {
        LocalLightShadowResources r;
        // Six cube faces per light. With the starting capacity of 1 this gives 6 layers of one
        // texel each.
        const uint32_t layers = uint32_t(r.capacity) * 6;
        // View i belongs to light slot i / 6 and face i % 6, so the order must match the layer
        // order of the texture.
        auto layer_views = [&](const gpu::Texture& t) {
            std::vector<gpu::TextureView> views;
            for (uint32_t i = 0; i < layers; ++i)
                views.push_back(t.create_view(
                    {.dimension = gpu::TextureViewDimension::D2, .base_array_layer = i, .array_layer_count = 1}));
            return views;
        };
        r.maps = device.create_texture(
            {.label = "local_light_shadow_maps",
             .size = {r.resolution, r.resolution, layers},
             .format = gpu::TextureFormat::Depth32Float,
             .usage = TextureUsage::CopyDst | TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
        // The usages allow copies from this cache into the maps and not the other way; shaders
        // sample only the maps.
        r.static_cache = device.create_texture({.label = "local_light_shadow_static_cache",
                                                .size = {r.resolution, r.resolution, layers},
                                                .format = gpu::TextureFormat::Depth32Float,
                                                .usage = TextureUsage::CopySrc | TextureUsage::RenderAttachment});
        r.face_views = layer_views(r.maps);
        r.static_face_views = layer_views(r.static_cache);
        r.maps_view =
            r.maps.create_view({.label = "local_light_shadow_maps", .dimension = gpu::TextureViewDimension::D2Array});
        // The size must stay equal to the 5,712 bytes kept in last_params.
        r.params_buffer = device.create_buffer({.label = "local_light_shadow_params",
                                                .size = 5712,
                                                .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
        // Room for 2048 slots of 256 bytes, the same as one cascade window.
        r.draw_uniforms = device.create_buffer({.label = "local_light_shadow_draw_uniforms",
                                                .size = 524288,
                                                .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
        r.draw_bind_group = uniform_bg("local_light_shadow_draw_uniforms", r.draw_uniforms);
        // Moved in last, once the views and bind group are filled; r must not be used after this.
        // With the switch off, resources stays empty, which is how users can tell.
        s.local_light.resources = std::move(r);
    }
    const os::EnvValue log = os::env_read("ALDER_LOCAL_LIGHT_SHADOW_LOG");
    // Any readable value turns the log on, "0" included; the detailed form needs exactly "2".
    s.local_light.log = log.kind == os::EnvRead::Text;
    s.local_light.log_detailed = s.local_light.log && log.text == "2";

    // 9. Initial cascade state.
    for (auto& m : s.cascade_vps) m = identity();
    // Everything not set above keeps its member default: shadow_caches_dirty starts true and the
    // static cascades start invalid, so no cached depth counts as drawn yet.
    return s;
}

}  // namespace alder
