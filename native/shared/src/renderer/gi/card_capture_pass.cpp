/*
 * Captures scene nodes into mesh cards, six axis-facing tiles each, and then lights those cards
 * into a radiance atlas. Queued node handles are resolved and planned on the CPU, drawn into
 * scratch textures, and copied to the atlas tiles named by each node's slots, while per-slot
 * metadata goes to a storage buffer. Lighting runs as a compute pass in a shadow-map or a
 * ray-query variant. MeshCards carries the state between calls: a capture raises its generation,
 * and a stored digest of the lighting inputs lets unchanged frames skip the pass. Create the cards
 * first, record captures, then record lighting.
 */
#include "engine/renderer/gi/card_capture_pass.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/renderer/core/depth_state.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/core/uniform_bytes.hpp"
#include "engine/renderer/gi/embedded_wgsl.hpp"
#include "engine/renderer/scene/materials.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "platform/gpu/wgsl/wgsl.hpp"

namespace alder {

namespace {

using uniform_bytes::put;
using uniform_bytes::put4f;
using uniform_bytes::put4u;

// One atlas tile is 64 texels and a row holds 64 tiles, hence 4,096. Slot numbers run along a row
// first, so slot 70 sits in column 6 of row 1.
constexpr uint32_t kAtlasSize = kCardSlotsPerRow * kCardTexels;                 // 4,096
// The radiance atlas keeps the same 64-slot row but gives each card only 16 x 16 texels, so a slot
// has the same column and row in both atlases.
constexpr uint32_t kRadianceSize = kCardSlotsPerRow * kCardRadianceTexels;      // 1,024
// The scratch target has one column per face and one row per captured node. Six faces of 64 texels
// give the width, and 20 nodes per frame give the height.
constexpr uint32_t kScratchWidth = 6 * kCardTexels;                             // 384
constexpr uint32_t kScratchHeight = kCardsPerFrame * kCardTexels;               // 1,280
// Scratch textures, atlases and pipeline targets share this format. Texture-to-texture copies need
// matching formats, so change it for all of them together.
constexpr gpu::TextureFormat kCardFormat = gpu::TextureFormat::Rgba8UnormSrgb;
constexpr gpu::ShaderStage kC = gpu::ShaderStage::Compute;
constexpr gpu::ShaderStage kF = gpu::ShaderStage::Fragment;

// Face order is +X, -X, +Y, -Y, +Z, -Z. The index also goes to the capture projection and is added
// to the node's first slot, so reordering this table alone would pair normals with the wrong
// images.
constexpr float kFaceAxes[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};

gpu::VertexBufferLayout capture_vertex_layout() {
    using F = gpu::VertexFormat;
    // The attributes end at byte 80 of the 96-byte stride, so the last 16 bytes of a vertex are
    // not read here. Offsets must follow the scene's vertex format, since the node's own vertex
    // buffer is bound directly.
    return {.array_stride = 96,
            .step_mode = gpu::VertexStepMode::Vertex,
            .attributes = {{F::Float32x3, 0, 0},
                           {F::Float32x3, 12, 1},
                           {F::Float32x4, 24, 2},
                           {F::Float32x2, 40, 3},
                           {F::Float32x4, 48, 4},
                           {F::Float32x4, 64, 5}}};
}

gpu::Texture card_texture(const gpu::Device& d, const char* label, uint32_t w, uint32_t h, gpu::TextureFormat format,
                          gpu::TextureUsage usage) {
    return d.create_texture({.label = label, .size = {w, h, 1}, .format = format, .usage = usage});
}

// A registered texture's view, or the white fallback for id 0 and ids past the table.
gpu::TextureView registered_view(const std::vector<gpu::Texture>& textures, uint32_t id,
                                 const gpu::TextureView& fallback) {
    if (id == 0 || id >= textures.size() || !textures[id]) return fallback;
    return textures[id].create_view();
}

}  // namespace

// Removes up to 20 handles from the front of the queue and returns them in order, so older
// requests go first. With 45 queued, successive calls return 20, 20 and 5; an empty queue gives an
// empty batch.
std::vector<double> card_capture_take(std::vector<double>& queue) {
    const size_t n = std::min<size_t>(queue.size(), kCardsPerFrame);
    std::vector<double> batch(queue.begin(), queue.begin() + ptrdiff_t(n));
    queue.erase(queue.begin(), queue.begin() + ptrdiff_t(n));
    return batch;
}

// Turns a handle into a scene slot only if the node can be drawn and owns six consecutive card
// slots. Callers must test the result, because a queued handle may no longer resolve by the time
// its turn comes.
std::optional<uint32_t> card_capture_resolve(const Scene& scene, double handle) {
    const std::optional<uint32_t> slot = scene_handle_resolve(scene, handle);
    if (!slot) return std::nullopt;
    const SceneNode& n = scene.nodes[*slot];
    // The sum is widened to 64 bits so that a huge slot number cannot wrap and pass the test. All
    // six slots have to fit, not just the first.
    if (!n.gi_slot_assigned || uint64_t(n.gi_slot) + 6 > kCardSlotCount) return std::nullopt;
    if (!n.vertex_buffer || !n.index_buffer || n.index_count == 0) return std::nullopt;
    return slot;
}

// Builds the inverse transpose of the upper 3 x 3, which keeps normals perpendicular under
// non-uniform scale. For a scale of (2, 1, 1), c00 is 1 and det is 2, so the first diagonal entry
// becomes 0.5 while the other two stay 1.
std::array<float, 9> card_normal_matrix(const Mat4& m) {
    // Upper 3 x 3, a(row, col) of the column-major matrix.
    auto a = [&](int row, int col) { return double(m[size_t(col * 4 + row)]); };
    // The cofactors carry their signs already through the order of the two products, so no
    // alternating sign is applied later. They are computed in double to limit cancellation before
    // the final narrowing to float.
    const double c00 = a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1);
    const double c01 = a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2);
    const double c02 = a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0);
    const double c10 = a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2);
    const double c11 = a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0);
    const double c12 = a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1);
    const double c20 = a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1);
    const double c21 = a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2);
    const double c22 = a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0);
    const double det = a(0, 0) * c00 + a(0, 1) * c01 + a(0, 2) * c02;
    // A singular or non-finite matrix falls back to the identity instead of dividing by almost
    // nothing. The limit is on volume: a uniform scale of 0.001 gives 1e-9 and still inverts,
    // while 0.0004 gives 6.4e-11 and takes the identity.
    if (!std::isfinite(det) || std::fabs(det) < 1e-10) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Inverse transpose = cofactor matrix / det; N(row, col) = C(row, col) / det, stored by column.
    const double cof[3][3] = {{c00, c01, c02}, {c10, c11, c12}, {c20, c21, c22}};
    std::array<float, 9> n{};
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) n[size_t(col * 3 + row)] = float(cof[row][col] / det);
    return n;
}

// Fills the record the lighting shaders read for one card slot. The matrix nm must come from
// card_normal_matrix for the same world matrix, as both are stored side by side.
SlotMeta card_slot_meta(const SceneNode& n, const Mat4& world, const std::array<float, 9>& nm, uint32_t face) {
    SlotMeta s{};
    // The clamp only keeps the table lookup in range; the face number stored in normal_ws[3] below
    // is the unclamped argument.
    const float* axis = kFaceAxes[std::min<uint32_t>(face, 5)];
    float v[3];
    // Multiplies the column-major normal matrix by the face axis. As the axis has a single
    // non-zero component, the result is one signed column: face 3 yields the negated second
    // column.
    for (int row = 0; row < 3; ++row)
        v[row] = nm[size_t(row)] * axis[0] + nm[size_t(3 + row)] * axis[1] + nm[size_t(6 + row)] * axis[2];
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const float d = std::max(len, 0.0001f);  // NaN length divides by 0.0001, keeping the NaN out of the max
    for (int k = 0; k < 3; ++k) s.normal_ws[k] = v[k] / d;
    s.normal_ws[3] = float(face);
    for (int k = 0; k < 3; ++k) {
        s.aabb_min[k] = n.local_bounds_min[k];
        s.aabb_max[k] = n.local_bounds_max[k];
    }
    std::memcpy(s.transform, world.data(), 64);
    // Each column of three floats is spread to a stride of four, the layout WGSL uses for a mat3x3
    // in a buffer. The fourth float of each column is left unwritten here.
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) s.normal_transform[col * 4 + row] = nm[size_t(col * 3 + row)];
    return s;
}

// Packs one face's uniform block: the projection at byte 0, base colour at 64 and emissive at 80.
// The fourth component of each colour is 1 when the matching texture is to be used and 0
// otherwise. The projection is fitted to local bounds, so moving the node does not alter these
// bytes.
std::array<uint8_t, kCaptureParamsBytes> card_capture_params(const SceneNode& n, uint32_t face, bool has_albedo,
                                                            bool has_emissive) {
    std::array<uint8_t, kCaptureParamsBytes> b{};
    const Mat4 vp = mesh_card_capture_projection(face, n.local_bounds_min, n.local_bounds_max);
    put(b.data(), vp.data(), 64);
    put4f(b.data() + 64, n.base_color[0], n.base_color[1], n.base_color[2], has_albedo ? 1.0f : 0.0f);
    put4f(b.data() + 80, n.emissive[0], n.emissive[1], n.emissive[2], has_emissive ? 1.0f : 0.0f);
    return b;
}

// Consumes one batch of requests and lays it out on the CPU without touching the GPU. Handles that
// do not resolve are dropped, not queued again, so whoever wants such a node captured has to
// request it once more.
CardCapturePlan card_capture_plan(Scene& scene, size_t texture_count) {
    CardCapturePlan plan;
    const std::vector<double> batch = card_capture_take(scene.gi_capture_requests);
    plan.queue_drained = scene.gi_capture_requests.empty();
    // The size is fixed at 120 blocks whatever the batch holds, which matches the GPU buffer
    // exactly. Unused blocks stay zero.
    plan.uniform.assign(size_t(kCardsPerFrame) * 6 * kCaptureParamsStride, 0);
    for (const double h : batch) {
        const std::optional<uint32_t> slot = card_capture_resolve(scene, h);
        if (!slot) continue;
        const SceneNode& n = scene.nodes[*slot];
        // Rows count accepted nodes, not batch positions, so a rejected handle leaves no gap and
        // the row also indexes plan.nodes.
        const uint32_t row = uint32_t(plan.nodes.size());
        plan.nodes.push_back(*slot);
        const Mat4 world = node_model(n);
        const std::array<float, 9> nm = card_normal_matrix(world);
        // Id 0 means no texture, and an id past the table counts as none too. These bounds match
        // registered_view, so a node bound to the white fallback for either reason also has its
        // flag at 0.
        const bool albedo_tex = n.textures[0] != 0 && n.textures[0] < texture_count;
        const bool emissive_tex = n.textures[4] != 0 && n.textures[4] < texture_count;
        for (uint32_t f = 0; f < 6; ++f) {
            // Blocks are laid out row by row: row 2, face 3 uses block 6 * 2 + 3 = 15. The stride
            // must satisfy the device's alignment for dynamic uniform offsets, because this value
            // is passed to set_bind_group.
            const uint32_t offset = (6 * row + f) * uint32_t(kCaptureParamsStride);
            const auto params = card_capture_params(n, f, albedo_tex, emissive_tex);
            std::memcpy(plan.uniform.data() + offset, params.data(), params.size());
            plan.draws.push_back({*slot, offset, kCardTexels * f, kCardTexels * row, n.gi_slot + f});
            plan.metas.emplace_back(n.gi_slot + f, card_slot_meta(n, world, nm, f));
        }
    }
    return plan;
}

// Packs the uniform block shared by both lighting variants. card_light_digest hashes byte ranges
// of this block, so moving a field here means changing the ranges there.
std::array<uint8_t, kCardLightParamsBytes> card_light_params(const CardLightInputs& in) {
    std::array<uint8_t, kCardLightParamsBytes> b{};
    // A non-finite direction or intensity lights nothing: the direction's length floors, the
    // intensity reads 0.
    std::array<float, 3> s = in.sun_direction;
    if (!std::isfinite(s[0]) || !std::isfinite(s[1]) || !std::isfinite(s[2])) s = {0.0f, 0.0f, 0.0f};
    const float len = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    const float d = len >= 0.0001f ? len : 0.0001f;
    const float intensity = std::isfinite(in.sun_intensity) ? in.sun_intensity : 0.0f;
    // The fourth component keeps the finite intensity with its sign, while the colours below use
    // it clamped at zero. An intensity of -2 therefore stores -2 here and a black sun colour.
    put4f(b.data(), s[0] / d, s[1] / d, s[2] / d, intensity);
    const float si = intensity > 0.0f ? intensity : 0.0f;
    // The comparison is false for NaN as well as for negative values, so both turn the sky off.
    const float ki = in.sky_intensity > 0.0f ? in.sky_intensity : 0.0f;
    put4f(b.data() + 16, in.sun_color[0] * si, in.sun_color[1] * si, in.sun_color[2] * si, 0.0f);
    put4f(b.data() + 32, in.sky_color[0] * ki, in.sky_color[1] * ki, in.sky_color[2] * ki, 0.0f);
    put4u(b.data() + 48, kRadianceSize, kCardRadianceTexels, kCardSlotsPerRow,
          std::min(in.active_slots, kCardSlotCount));
    const Mat4 id = mat4_identity();
    const float inf = std::numeric_limits<float>::infinity();
    for (int c = 0; c < 3; ++c) put(b.data() + 64 + 64 * c, (in.cascades_valid ? in.shadow_vps[size_t(c)] : id).data(), 64);
    // Without valid cascades the matrices become identity and the splits infinite, whatever the
    // caller left in those fields. That also keeps leftover cascade data from changing the digest.
    if (in.cascades_valid)
        put4f(b.data() + 256, in.splits[0], in.splits[1], in.splits[2], 0.0f);
    else
        put4f(b.data() + 256, inf, inf, inf, 0.0f);
    put(b.data() + 272, in.view.data(), 64);
    put4f(b.data() + 336, 1.0f, in.cascades_valid ? 1.0f : 0.0f, 0.0f, 0.0f);
    return b;
}

// Hashes what affects the lit result, so an equal digest means the radiance atlas can be kept. It
// works on the packed bytes: sun directions (0, 2, 0) and (0, 1, 0) normalise alike and hash
// alike. The view matrix is left out, so a change to it alone does not relight the cards.
uint64_t card_light_digest(const CardLightInputs& in) {
    const std::array<uint8_t, kCardLightParamsBytes> p = card_light_params(in);
    uint64_t h = kFnvOffset;
    h = fnv1a(h, p.data(), 16);       // normalised sun direction, raw intensity
    h = fnv1a(h, p.data() + 16, 12);  // scaled sun colour
    h = fnv1a(h, p.data() + 32, 12);  // scaled sky colour
    // Cascade matrices and splits count only for the shadow-map variant. The ray-query variant
    // hashes the scene generation further down instead, since its shadows follow the geometry.
    if (!in.hardware) {
        h = fnv1a(h, p.data() + 64, 192);
        h = fnv1a(h, p.data() + 256, 12);
    }
    const uint8_t valid = in.cascades_valid ? 1 : 0;
    h = fnv1a(h, &valid, 1);
    // Clamped as in the uniform block, so counts beyond the slot limit hash the same and cause no
    // needless relight.
    const uint32_t active = std::min(in.active_slots, kCardSlotCount);
    h = fnv1a(h, &active, 4);
    h = fnv1a(h, &in.capture_generation, 8);
    if (in.hardware) h = fnv1a(h, &in.scene_generation, 8);
    return h;
}

std::string card_light_text() {
    std::string text(gi_wgsl::card_light_common);
    text += gi_wgsl::card_light;
    return text;
}

// The enable line has to stay first: WGSL accepts directives only ahead of all declarations. The
// remaining parts are declarations, joined into a single module.
std::string card_light_hw_text(std::string_view ray_query_preamble) {
    std::string text(wgsl::kRayQueryEnableLine);
    text += ray_query_preamble;
    text += gi_wgsl::ray_query_hit;
    text += gi_wgsl::card_light_common;
    text += gi_wgsl::card_light_hw;
    return text;
}

// Creates all the resources both passes need. The ray-query members are filled only when a
// preamble is given and the device can bind an acceleration structure; otherwise light_hw_pipeline
// stays empty, and card_light_record_hw tests for that.
MeshCards mesh_cards_create(const gpu::Device& device, const gpu::Queue& queue, std::string_view ray_query_preamble) {
    using U = gpu::TextureUsage;
    MeshCards c;
    c.device = device;
    // Copy-source too: tests and captures read the cards back.
    const U atlas_usage = U::CopyDst | U::TextureBinding | U::RenderAttachment | U::CopySrc;
    c.albedo_atlas = card_texture(device, "mesh_card_albedo_atlas", kAtlasSize, kAtlasSize, kCardFormat, atlas_usage);
    c.emissive_atlas =
        card_texture(device, "mesh_card_emissive_atlas", kAtlasSize, kAtlasSize, kCardFormat, atlas_usage);
    c.radiance_atlas = card_texture(device, "mesh_card_radiance_atlas", kRadianceSize, kRadianceSize,
                                    gpu::TextureFormat::Rgba16Float, U::TextureBinding | U::StorageBinding | U::CopySrc);
    c.albedo_view = c.albedo_atlas.create_view();
    c.emissive_view = c.emissive_atlas.create_view();
    c.radiance_view = c.radiance_atlas.create_view();
    // One record per slot, addressed as slot * kSlotMetaBytes when written.
    c.slot_meta = device.create_buffer({.label = "card_slot_meta_buffer",
                                        .size = kCardSlotCount * kSlotMetaBytes,
                                        .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
    c.atlas_sampler = device.create_sampler({.label = "mesh_card_atlas_sampler",
                                             .mag_filter = gpu::FilterMode::Linear,
                                             .min_filter = gpu::FilterMode::Linear});

    gpu::ShaderModule capture =
        device.create_shader_module({.label = "card_capture_shader", .code = std::string(gi_wgsl::card_capture)});
    // A dynamic offset lets a single bind group serve every draw of the pass, with each draw
    // choosing its own block.
    c.capture_uniform_layout = device.create_bind_group_layout(
        {.label = "card_capture_uniform_layout",
         .entries = {{.binding = 0,
                      .visibility = gpu::ShaderStage::Vertex | kF,
                      .buffer = {.type = gpu::BufferBindingType::Uniform,
                                 .has_dynamic_offset = true,
                                 .min_binding_size = kCaptureParamsBytes}}}});
    c.capture_texture_layout = device.create_bind_group_layout(
        {.label = "card_capture_texture_layout",
         .entries = {layout_entry::texture(0, kF), layout_entry::sampler(1, kF), layout_entry::texture(2, kF)}});
    gpu::PipelineLayout capture_pl = device.create_pipeline_layout(
        {.label = "card_capture_pl_layout", .bind_group_layouts = {c.capture_uniform_layout, c.capture_texture_layout}});
    const gpu::ColorTargetState target{.format = kCardFormat};
    // Culling is off, so triangles count whichever way they wind, and the depth test keeps the
    // nearest one. The two identical targets are albedo and emissive, in the order of the pass's
    // colour attachments.
    c.capture_pipeline = lazy_render_pipeline_new(
        device, {.label = "card_capture_pipeline",
                 .layout = capture_pl,
                 .vertex = {.module = capture, .entry_point = "vs_main", .buffers = {capture_vertex_layout()}},
                 .primitive = {.cull_mode = gpu::CullMode::None},
                 .depth_stencil = depth32_state(true, gpu::CompareFunction::Less),
                 .fragment = gpu::FragmentState{.module = capture, .entry_point = "fs_main", .targets = {target, target}}});
    c.capture_uniform = device.create_buffer({.label = "card_capture_uniform",
                                              .size = kCardsPerFrame * 6 * kCaptureParamsStride,
                                              .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    c.albedo_scratch = card_texture(device, "card_capture_albedo_scratch", kScratchWidth, kScratchHeight, kCardFormat,
                                    U::CopySrc | U::RenderAttachment);
    c.emissive_scratch = card_texture(device, "card_capture_emissive_scratch", kScratchWidth, kScratchHeight,
                                      kCardFormat, U::CopySrc | U::RenderAttachment);
    c.depth_scratch = card_texture(device, "card_capture_depth_scratch", kScratchWidth, kScratchHeight,
                                   gpu::TextureFormat::Depth32Float, U::RenderAttachment);
    c.albedo_scratch_view = c.albedo_scratch.create_view();
    c.emissive_scratch_view = c.emissive_scratch.create_view();
    c.depth_scratch_view = c.depth_scratch.create_view();
    // A white texel stands in for a missing texture, because a bind group needs a view at every
    // texture binding even if the material has none.
    c.fallback = card_texture(device, "card_capture_fallback", 1, 1, gpu::TextureFormat::Rgba8Unorm,
                              U::TextureBinding | U::CopyDst);
    const uint8_t white[4] = {255, 255, 255, 255};
    queue.write_texture({.texture = c.fallback}, white, 4, {.bytes_per_row = 4, .rows_per_image = 1}, {1, 1, 1});
    c.fallback_view = c.fallback.create_view();

    gpu::ShaderModule light =
        device.create_shader_module({.label = "card_light_shader", .code = card_light_text()});
    // Bindings 0 to 5 are shared with the ray-query layout. Bindings 6 to 8 take the three cascade
    // depth maps and 9 their comparison sampler, and card_light_record must supply them in these
    // positions.
    c.light_layout = device.create_bind_group_layout(
        {.label = "card_light_layout",
         .entries = {layout_entry::uniform(0, kC, kCardLightParamsBytes), layout_entry::texture(1, kC),
                     layout_entry::sampler(2, kC), layout_entry::storage(3, kC, true),
                     layout_entry::storage_texture(4, kC, gpu::TextureFormat::Rgba16Float),
                     layout_entry::texture(5, kC), layout_entry::texture(6, kC, gpu::TextureSampleType::Depth),
                     layout_entry::texture(7, kC, gpu::TextureSampleType::Depth),
                     layout_entry::texture(8, kC, gpu::TextureSampleType::Depth),
                     layout_entry::sampler(9, kC, gpu::SamplerBindingType::Comparison)}});
    c.light_pipeline = lazy_compute_pipeline_new(
        device, {.label = "card_light_pipeline",
                 .layout = device.create_pipeline_layout(
                     {.label = "card_light_pl_layout", .bind_group_layouts = {c.light_layout}}),
                 .module = light,
                 .entry_point = "cs_main"});
    c.light_uniform = device.create_buffer({.label = "card_light_uniform",
                                            .size = kCardLightParamsBytes,
                                            .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    // The ray-traced lighting binds one acceleration structure.
    if (ray_query_preamble.empty() || device.limits().max_acceleration_structures_per_shader_stage < 1) return c;
    gpu::ShaderModule light_hw = device.create_shader_module(
        {.label = "card_light_hw_shader", .code = card_light_hw_text(ray_query_preamble)});
    // The same first six bindings, with the acceleration structure at 6 replacing the depth maps
    // and their sampler.
    c.light_hw_layout = device.create_bind_group_layout(
        {.label = "card_light_hw_layout",
         .entries = {layout_entry::uniform(0, kC, kCardLightParamsBytes), layout_entry::texture(1, kC),
                     layout_entry::sampler(2, kC), layout_entry::storage(3, kC, true),
                     layout_entry::storage_texture(4, kC, gpu::TextureFormat::Rgba16Float),
                     layout_entry::texture(5, kC), {.binding = 6, .visibility = kC, .acceleration_structure = true}}});
    c.light_hw_pipeline = lazy_compute_pipeline_new(
        device, {.label = "card_light_hw_pipeline",
                 .layout = device.create_pipeline_layout(
                     {.label = "card_light_hw_pl_layout", .bind_group_layouts = {c.light_hw_layout}}),
                 .module = light_hw,
                 .entry_point = "cs_main"});
    return c;
}

// Records one batch of captures and returns the scene slots that were captured. Call it at most
// once per submission: the uniforms are written at offset 0 through the queue, so a second call
// before submitting would replace the blocks the first pass is going to read.
std::vector<uint32_t> card_capture_record(MeshCards& c, Scene& scene, const gpu::Queue& queue,
                                          gpu::CommandEncoder& encoder, const std::vector<gpu::Texture>& textures,
                                          Profiler* profiler, bool* queue_drained) {
    // The flag turns true only on a call that takes the last waiting request. With nothing queued
    // on entry it stays false, so it marks the moment of draining, not an empty queue.
    if (queue_drained) *queue_drained = false;
    if (scene.gi_capture_requests.empty()) return {};
    CardCapturePlan plan = card_capture_plan(scene, textures.size());
    // Raised whenever a batch is taken, even if none of its handles resolved. Passing this value
    // in CardLightInputs is what makes the digest change after a capture.
    c.capture_generation += 1;
    if (queue_drained) *queue_drained = plan.queue_drained;
    if (!plan.draws.empty()) {
        queue.write_buffer(c.capture_uniform, 0, plan.uniform.data(), plan.uniform.size());
        const gpu::BindGroup uniform_bg =
            c.device.create_bind_group({.label = "card_capture_uniform_bg",
                                        .layout = c.capture_uniform_layout,
                                        .entries = {{.binding = 0,
                                                     .buffer = c.capture_uniform,
                                                     .offset = 0,
                                                     .size = kCaptureParamsBytes}}});
        // One group per node, in plan.nodes order, shared by that node's six faces.
        std::vector<gpu::BindGroup> texture_bgs;
        for (const uint32_t slot : plan.nodes) {
            const SceneNode& n = scene.nodes[slot];
            texture_bgs.push_back(c.device.create_bind_group(
                {.label = "card_capture_texture_bg",
                 .layout = c.capture_texture_layout,
                 .entries = {{.binding = 0, .texture_view = registered_view(textures, n.textures[0], c.fallback_view)},
                             {.binding = 1, .sampler = c.atlas_sampler},
                             {.binding = 2, .texture_view = registered_view(textures, n.textures[4], c.fallback_view)}}}));
        }
        gpu::RenderPassEncoder pass = encoder.begin_render_pass(
            {.label = "card_capture_pass",
             .color_attachments = {{.view = c.albedo_scratch_view,
                                    .load_op = gpu::LoadOp::Clear,
                                    .store_op = gpu::StoreOp::Store},
                                   {.view = c.emissive_scratch_view,
                                    .load_op = gpu::LoadOp::Clear,
                                    .store_op = gpu::StoreOp::Store}},
             .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = c.depth_scratch_view,
                                                                               .depth_load_op = gpu::LoadOp::Clear,
                                                                               .depth_store_op = gpu::StoreOp::Store,
                                                                               .depth_clear_value = 1.0f},
             .timestamp_writes = profiler ? profiler_pass_timestamps(*profiler, "card_capture_pass") : std::nullopt});
        pass.set_pipeline(c.capture_pipeline->render_pipeline());
        for (const CardDraw& d : plan.draws) {
            const SceneNode& n = scene.nodes[d.node_slot];
            // Recovers the node's row from the tile position: y = 128 gives row 2, the index of
            // its texture group.
            const size_t row = d.y / kCardTexels;
            // Viewport and scissor both cover just this 64 x 64 tile, so all the draws can share
            // one pass without writing into each other's tiles.
            pass.set_viewport(float(d.x), float(d.y), float(kCardTexels), float(kCardTexels), 0.0f, 1.0f);
            pass.set_scissor_rect(d.x, d.y, kCardTexels, kCardTexels);
            const uint32_t offset = d.uniform_offset;
            pass.set_bind_group(0, uniform_bg, {&offset, 1});
            pass.set_bind_group(1, texture_bgs[row]);
            pass.set_vertex_buffer(0, n.vertex_buffer);
            pass.set_index_buffer(n.index_buffer, gpu::IndexFormat::Uint32);
            pass.draw_indexed(n.index_count, 1);
        }
        pass.end();
        // Copies must wait until the render pass has ended, as an encoder takes none while a pass
        // is open. Whole tiles are copied, cleared background included, so nothing of the previous
        // capture remains in the slot.
        for (const CardDraw& d : plan.draws) {
            // Slot 70 lands at x = 6 * 64 = 384 and y = 1 * 64 = 64.
            const gpu::Origin3d at{(d.card_slot % kCardSlotsPerRow) * kCardTexels,
                                   (d.card_slot / kCardSlotsPerRow) * kCardTexels, 0};
            const gpu::Extent3d block{kCardTexels, kCardTexels, 1};
            encoder.copy_texture_to_texture({.texture = c.albedo_scratch, .origin = {d.x, d.y, 0}},
                                            {.texture = c.albedo_atlas, .origin = at}, block);
            encoder.copy_texture_to_texture({.texture = c.emissive_scratch, .origin = {d.x, d.y, 0}},
                                            {.texture = c.emissive_atlas, .origin = at}, block);
        }
    }
    // Queue writes take effect ahead of an encoder submitted later, so the lighting pass recorded
    // in the same encoder already sees this metadata.
    for (const auto& [slot, meta] : plan.metas)
        queue.write_buffer(c.slot_meta, uint64_t(slot) * kSlotMetaBytes, &meta, sizeof meta);
    return plan.nodes;
}

namespace {
// Bindings 0-5, the same in both lighting variants.
std::vector<gpu::BindGroupEntry> card_light_shared_entries(const MeshCards& c) {
    return {{.binding = 0, .buffer = c.light_uniform},      {.binding = 1, .texture_view = c.albedo_view},
            {.binding = 2, .sampler = c.atlas_sampler},     {.binding = 3, .buffer = c.slot_meta},
            {.binding = 4, .texture_view = c.radiance_view}, {.binding = 5, .texture_view = c.emissive_view}};
}
}  // namespace

bool card_light_record(MeshCards& c, const gpu::Queue& queue, gpu::CommandEncoder& encoder, const CardLightInputs& in,
                       const CardLightShadows& shadows, Profiler* profiler) {
    if (in.active_slots == 0) return false;
    const uint64_t digest = card_light_digest(in);
    if (c.last_digest && *c.last_digest == digest) return false;
    const auto params = card_light_params(in);
    queue.write_buffer(c.light_uniform, 0, params.data(), params.size());
    // The group is kept across frames and rebuilt when a cascade view differs from those it was
    // made with; uniform and metadata updates go into the same buffers and need no rebuild.
    if (!c.light_bg || c.light_bg_cascades != shadows.views) {
        c.light_bg_cascades = shadows.views;
        std::vector<gpu::BindGroupEntry> entries = card_light_shared_entries(c);
        for (uint32_t k = 0; k < 3; ++k) entries.push_back({.binding = 6 + k, .texture_view = shadows.views[k]});
        entries.push_back({.binding = 9, .sampler = shadows.sampler});
        c.light_bg = c.device.create_bind_group(
            {.label = "card_light_bg", .layout = c.light_layout, .entries = std::move(entries)});
    }
    const uint32_t active = std::min(in.active_slots, kCardSlotCount);
    // Rounded up to whole rows of slots: 64 active slots need one row and 65 need two.
    const uint32_t rows = (active + kCardSlotsPerRow - 1) / kCardSlotsPerRow;
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass(
        {.label = "card_light_pass",
         .timestamp_writes = profiler ? profiler_pass_timestamps(*profiler, "card_light_pass") : std::nullopt});
    pass.set_pipeline(c.light_pipeline->compute_pipeline());
    pass.set_bind_group(0, c.light_bg);
    // The counts suit groups of 8 x 8 texels: 1,024 / 8 = 128 across, and two group rows for each
    // 16-texel row of cards. With 65 active slots that makes 128 x 4 groups.
    pass.dispatch_workgroups(kRadianceSize / 8, 2 * rows, 1);
    pass.end();
    // Stored at recording time, so the encoder has to be submitted. If it were discarded, later
    // calls with the same inputs would still skip the work.
    c.last_digest = digest;
    c.cards_hw_lit = false;
    return true;
}

// Ray-query counterpart of card_light_record, sharing its uniform buffer, radiance atlas and last
// digest. Record only one of the two per submission, since the later uniform write would serve
// both passes. A false result can mean unsupported as well as unchanged.
bool card_light_record_hw(MeshCards& c, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                          const CardLightInputs& in, const gpu::Tlas& tlas, Profiler* profiler) {
    if (in.active_slots == 0 || !c.light_hw_pipeline) return false;
    const uint64_t digest = card_light_digest(in);
    // The extra flag forces a relight when the atlas was last lit by the shadow-map variant, even
    // if the digests agree.
    if (c.last_digest && *c.last_digest == digest && c.cards_hw_lit) return false;
    const auto params = card_light_params(in);
    queue.write_buffer(c.light_uniform, 0, params.data(), params.size());
    // Made once; again only when the acceleration structure was replaced.
    if (!c.light_hw_bg || !(c.light_hw_bg_tlas == tlas)) {
        c.light_hw_bg_tlas = tlas;
        std::vector<gpu::BindGroupEntry> entries = card_light_shared_entries(c);
        entries.push_back({.binding = 6, .acceleration_structure = tlas});
        c.light_hw_bg = c.device.create_bind_group(
            {.label = "card_light_hw_bg", .layout = c.light_hw_layout, .entries = std::move(entries)});
    }
    const uint32_t active = std::min(in.active_slots, kCardSlotCount);
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass(
        {.label = "card_light_pass",
         .timestamp_writes = profiler ? profiler_pass_timestamps(*profiler, "card_light_pass") : std::nullopt});
    pass.set_pipeline(c.light_hw_pipeline->compute_pipeline());
    pass.set_bind_group(0, c.light_hw_bg);
    // Dispatches one group per card slot, not per block of texels: 65 active slots give 64 x 2
    // groups. The last row is dispatched in full, so some groups can fall on slots past the active
    // count.
    pass.dispatch_workgroups(kCardSlotsPerRow, (active + kCardSlotsPerRow - 1) / kCardSlotsPerRow, 1);
    pass.end();
    c.last_digest = digest;
    c.cards_hw_lit = true;
    return true;
}

}  // namespace alder
