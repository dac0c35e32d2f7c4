/*
 * Draws the scene mirrored in planes, each into its own set of half-size textures. Adding a probe
 * reserves an index in several parallel lists, and recording then runs once per frame over the
 * occupied entries. For each one it derives a mirrored camera, uploads that camera and a table of
 * per-draw slots, and encodes two passes: material instances first, which also clears the targets,
 * then cached models and scene nodes on top. The layouts, pipeline and light block are shared by
 * the probes and made on the first recording that has something to draw, by which time the scene's
 * material layout must exist.
 */
#include "engine/renderer/passes/planar_pass.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/stop.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"
#include "engine/renderer/passes/transparency_state.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"

namespace alder {

namespace {

using F = gpu::TextureFormat;
using U = gpu::TextureUsage;
constexpr gpu::ShaderStage kV = gpu::ShaderStage::Vertex;
constexpr gpu::ShaderStage kFr = gpu::ShaderStage::Fragment;

TargetTexture planar_target(const gpu::Device& d, const char* label, std::array<uint32_t, 2> size, F format, U usage) {
    TargetTexture t;
    t.texture = d.create_texture({.label = label, .size = {size[0], size[1], 1}, .format = format, .usage = usage});
    t.view = t.texture.create_view();
    return t;
}

// Makes the five textures at one common size, because attachments of a single render pass must
// match in size. Existing textures in the probe are replaced, so this serves both a new probe and
// a change of render size.
void planar_targets_make(Renderer& r, PlanarReflection& p) {
    const auto size = planar_target_size(r.render_size_px.width, r.render_size_px.height);
    const U rw = U::RenderAttachment | U::TextureBinding | U::CopySrc;
    const gpu::Device& d = r.device;
    p.targets[kPlanarColor] = planar_target(d, "planar_reflection_color", size, F::Rgba16Float, rw);
    p.targets[kPlanarDepth] = planar_target(d, "planar_reflection_depth", size, F::Depth32Float, rw);
    // The main pass's material-properties, motion and albedo formats.
    p.targets[kPlanarMaterial] = planar_target(d, "planar_reflection_material", size, F::Rg8Unorm, rw);
    p.targets[kPlanarMotion] = planar_target(d, "planar_reflection_motion", size, F::Rg16Float, rw);
    p.targets[kPlanarAlbedo] = planar_target(d, "planar_reflection_albedo", size, F::Rgba8Unorm, rw);
}

void put_mat(std::vector<uint8_t>& b, size_t at, const Mat4& m) { std::memcpy(b.data() + at, m.data(), 64); }

bool finite3(const std::array<float, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Appends one slot and leaves the earlier ones in place, so the slot's index is the old byte size
// divided by kPlanarSlotBytes. Bytes 0 to 63 hold view_proj * model, 64 to 127 the model matrix
// and 128 to 143 the tint; the resize zeroes whatever follows. The shader's uniform block has to
// agree with these offsets.
void slot_write(std::vector<uint8_t>& slots, const Mat4& view_proj, const Mat4& model, const float tint[4]) {
    const size_t at = slots.size();
    slots.resize(at + kPlanarSlotBytes, 0);
    put_mat(slots, at, mat4_mul(view_proj, model));
    put_mat(slots, at + 64, model);
    std::memcpy(slots.data() + at + 128, tint, 16);
}

// Builds everything that does not depend on a single probe, in a local value that is moved into
// the state at the end. The group order in the pipeline layout (0 model slot, 1 light, 2 scene
// material) is the order the recording code binds.
void planar_resources_create(Renderer& r, PlanarState& st) {
    const gpu::Device& d = r.device;
    PlanarResources res;
    // The dynamic offset lets one bind group serve every draw of a probe, each draw pointing it at
    // its own slot. Such offsets must be multiples of the device's minimum uniform offset
    // alignment, which constrains kPlanarSlotBytes.
    res.model_dyn_layout =
        d.create_bind_group_layout({.label = "reflect_model_dyn_layout",
                                    .entries = {{.binding = 0,
                                                 .visibility = kV | kFr,
                                                 .buffer = {.type = gpu::BufferBindingType::Uniform,
                                                            .has_dynamic_offset = true,
                                                            .min_binding_size = kReflectModelBytes}}}});
    res.light_layout =
        d.create_bind_group_layout({.label = "reflect_light_layout",
                                    .entries = {layout_entry::uniform(0, kFr, kReflectLightBytes),
                                                layout_entry::texture(1, kFr, gpu::TextureSampleType::Depth),
                                                layout_entry::texture(2, kFr, gpu::TextureSampleType::Depth),
                                                layout_entry::texture(3, kFr, gpu::TextureSampleType::Depth),
                                                layout_entry::sampler(4, kFr, gpu::SamplerBindingType::Comparison)}});
    // Group 2 of the pipeline layout borrows the scene's material layout so that existing material
    // bind groups can be used unchanged; without a scene there is nothing to borrow.
    if (!r.scene) stop("planar reflections need the scene material layout");
    res.module = d.create_shader_module({.label = "reflect_scene_shader", .code = reflect_scene_shader_source()});
    res.pipeline_layout = d.create_pipeline_layout(
        {.label = "reflect_scene_pl",
         .bind_group_layouts = {res.model_dyn_layout, res.light_layout, r.scene->scene_material_layout}});
    // Mirroring reverses triangle winding, so culling by the usual front face would remove the
    // wrong sides; this pipeline culls nothing. Its colour and depth formats must stay equal to
    // those planar_targets_make gives kPlanarColor and kPlanarDepth, and Less goes with the depth
    // clear of 1.0 in the materials pass.
    res.pipeline = lazy_render_pipeline_new(
        d, {.label = "reflect_scene_pipeline",
            .layout = res.pipeline_layout,
            .vertex = {.module = res.module, .entry_point = "vs_reflect", .buffers = {scene_vertex_buffer_layout()}},
            .primitive = {.topology = gpu::PrimitiveTopology::TriangleList, .cull_mode = gpu::CullMode::None},
            .depth_stencil = gpu::DepthStencilState{.format = F::Depth32Float,
                                                    .depth_write_enabled = true,
                                                    .depth_compare = gpu::CompareFunction::Less},
            .fragment = gpu::FragmentState{
                .module = res.module, .entry_point = "fs_reflect", .targets = {{.format = F::Rgba16Float}}}});
    res.light_buf = d.create_buffer({.label = "reflect_light_buf",
                                     .size = kReflectLightBytes,
                                     .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    std::array<gpu::TextureView, 3> cascades;
    gpu::Sampler compare;
    if (r.shadows) {
        cascades = r.shadows->cascade_views;
        compare = r.shadows->sampler;
    } else {
        // Without shadow resources a 1 x 1 depth texture stands in (shadows are off then).
        gpu::Texture stub = d.create_texture({.label = "reflect_shadow_stub",
                                              .size = {1, 1, 1},
                                              .format = F::Depth32Float,
                                              .usage = U::TextureBinding | U::RenderAttachment});
        cascades = {stub.create_view(), stub.create_view(), stub.create_view()};
        compare = d.create_sampler({.label = "reflect_shadow_sampler", .compare = gpu::CompareFunction::LessEqual});
    }
    res.light_bg = d.create_bind_group({.label = "reflect_light_bg",
                                        .layout = res.light_layout,
                                        .entries = {{.binding = 0, .buffer = res.light_buf},
                                                    {.binding = 1, .texture_view = cascades[0]},
                                                    {.binding = 2, .texture_view = cascades[1]},
                                                    {.binding = 3, .texture_view = cascades[2]},
                                                    {.binding = 4, .sampler = compare}}});
    st.resources = std::move(res);
    // The counter saturates at its maximum instead of wrapping to zero.
    r.pipelines_built_total = r.pipelines_built_total == UINT64_MAX ? UINT64_MAX : r.pipelines_built_total + 1;
    // Slot buffers belong to the layout just made.
    for (auto& b : st.model_bg) b.reset();
}

// Packs the light block by fixed offsets that must match the shader. The vectors of 12 bytes at 16
// and 48 leave four zero bytes behind them, while the shadow flag fills the last four bytes of the
// splits' row (64 + 12 = 76). Three 64-byte cascade matrices start at 80 and end at 272, so
// kReflectLightBytes can't be smaller than that. The camera position is the frame camera's, not a
// mirrored one, as one block serves all probes.
std::vector<uint8_t> reflect_light_bytes(const Renderer& r) {
    namespace lo = lighting_offset;
    std::vector<uint8_t> b(kReflectLightBytes, 0);
    const uint8_t* l = r.lighting.bytes.data();
    std::memcpy(&b[0], l + lo::light_dir, 16);
    std::memcpy(&b[16], l + lo::light_color, 12);
    std::memcpy(&b[32], l + lo::ambient, 16);
    std::memcpy(&b[48], r.frame_view.camera_position.data(), 12);
    std::memcpy(&b[64], l + lo::shadow_cascade_splits, 12);
    const float on = r.shadows_enabled ? 1.0f : 0.0f;
    std::memcpy(&b[76], &on, 4);
    std::memcpy(&b[80], l + lo::shadow_cascade_vps, 192);
    return b;
}

// Starts from the frame's own per-view block and overwrites only what the mirrored camera changes:
// view, projection, their product, the inverse projection and the position. Bytes 192 to 255 and
// those from 332 on keep the frame's values. If the per-view layout moves, these offsets have to
// move with it.
std::vector<uint8_t> probe_per_view_bytes(const Renderer& r, const PlanarCamera& cam) {
    std::vector<uint8_t> b = per_view_bytes(r);
    put_mat(b, 0, cam.view);
    put_mat(b, 64, cam.projection);
    put_mat(b, 128, cam.view_proj);
    put_mat(b, 256, mat4_inverse(cam.projection));
    std::memcpy(&b[320], cam.position.data(), 12);
    return b;
}

// Binds both buffers whole, with 32-bit indices. An absent or zero-sized buffer stops the program
// here, before the draw is encoded.
void set_buffers(gpu::RenderPassEncoder& pass, const gpu::Buffer& vb, const gpu::Buffer& ib) {
    if (!vb || !ib || vb.size() == 0 || ib.size() == 0) stop("buffer slices can not be empty");
    pass.set_vertex_buffer(0, vb);
    pass.set_index_buffer(ib, gpu::IndexFormat::Uint32);
}

}  // namespace

PlanarState& planar_state(Renderer& r) {
    if (!r.planar) r.planar = family_make<PlanarState>();
    return *r.planar;
}

// Halves each side, rounding up and never going below 1: 1081 gives 540 + 1 = 541, and 0 gives 1,
// since a texture can't have a zero side.
std::array<uint32_t, 2> planar_target_size(uint32_t w, uint32_t h) {
    auto half = [](uint32_t v) { return std::max<uint32_t>(1, v / 2 + (v & 1)); };
    return {half(w), half(h)};
}

// Takes the first vacant entry, or grows the list when there is none, and returns its index as the
// probe's handle. An index freed by removal can therefore come back for a different probe. Height
// and normal are stored as given; the recording step is where non-finite values are caught.
uint32_t renderer_planar_reflection_add(Renderer& r, float height, std::array<float, 3> normal) {
    PlanarState& st = planar_state(r);
    size_t i = 0;
    while (i < st.list.size() && st.list[i].tag != kPlanarVacant) ++i;
    if (i == st.list.size()) {
        if (i >= 0xFFFFFFFFu) stop("planar reflection list holds fewer than 2^32 entries");
        // The per-probe lists are indexed by the same number, so they must grow together. The
        // reference to the entry is taken only afterwards, because growing a vector can move its
        // elements.
        st.list.emplace_back();
        st.per_view.emplace_back();
        st.per_view_bg.emplace_back();
        st.model_buf.emplace_back();
        st.model_bg.emplace_back();
    }
    PlanarReflection& p = st.list[i];
    p = PlanarReflection{};
    p.tag = kPlanarLive;
    p.height = height;
    p.normal = normal;
    planar_targets_make(r, p);
    // Each probe needs its own camera buffer: queue writes land before the commands of a later
    // submit run, so with a shared buffer every probe in the encoder would see the last camera
    // written. The bind groups are dropped below because they would refer to an earlier buffer.
    st.per_view[i] = r.device.create_buffer({.label = "planar_probe_per_view",
                                             .size = kPlanarPerViewBytes,
                                             .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    st.per_view_bg[i].reset();
    st.model_buf[i].reset();
    st.model_bg[i].reset();
    return uint32_t(i);
}

// Empties the entry but leaves it in the list, so the indices of other probes stay valid. Returns
// false for an index out of range or one already vacant, which makes a second removal harmless.
bool renderer_planar_reflection_remove(Renderer& r, uint32_t index) {
    if (!r.planar || index >= r.planar->list.size() || r.planar->list[index].tag == kPlanarVacant) return false;
    PlanarState& st = *r.planar;
    st.list[index] = PlanarReflection{};
    st.per_view[index].reset();
    st.per_view_bg[index].reset();
    st.model_buf[index].reset();
    st.model_bg[index].reset();
    return true;
}

// Remakes the textures of occupied entries from the current render size. Camera and slot buffers
// don't depend on that size and are kept.
void planar_reflection_targets_rebuild(Renderer& r) {
    if (!r.planar) return;
    for (PlanarReflection& p : r.planar->list)
        if (p.tag != kPlanarVacant) planar_targets_make(r, p);
}

// Scales to unit length. A vector shorter than about 1e-5 falls back to straight up, and the
// negated comparison sends NaN the same way.
std::array<float, 3> planar_unit_normal(const std::array<float, 3>& m) {
    const float l2 = m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
    if (!(l2 >= 1e-10f)) return {0.0f, 1.0f, 0.0f};
    const float l = std::sqrt(l2);
    return {m[0] / l, m[1] / l, m[2] / l};
}

// The plane is n . x = h * n.y, so it passes through (0, h, 0), and with a horizontal normal the
// height has no effect. The matrix is column-major, with the translation 2 * h * n.y * n in its
// last column. For an upward normal and h = 2, a point at y = 5 goes to -5 + 4 = -1. Reflection is
// applied first, then the ordinary view.
Mat4 view_reflect_across_plane(const Mat4& view, float h, const std::array<float, 3>& normal) {
    const auto n = planar_unit_normal(normal);
    const float x = n[0], y = n[1], z = n[2];
    const Mat4 reflect = {1 - 2 * x * x, -2 * x * y, -2 * x * z,    0, -2 * x * y,    1 - 2 * y * y, -2 * y * z,    0,
                          -2 * x * z,    -2 * y * z, 1 - 2 * z * z, 0, 2 * h * y * x, 2 * h * y * y, 2 * h * y * z, 1};
    return mat4_mul(view, reflect);
}

// Replaces the projection's depth row so that the near plane coincides with plane c, given in view
// space; geometry behind the mirror is then clipped away. q is the far corner on the plane's side,
// found by taking a clip-space corner with depth 1 back through the inverse. Dividing c by c . q
// gives depth 0 on the plane and 1 at q. x, y and w are untouched, so the image keeps its shape.
Mat4 projection_oblique_clip(const Mat4& p, const std::array<float, 4>& c) {
    const Mat4 q_inv = mat4_inverse(p);
    const float s[4] = {c[0] < 0 ? -1.0f : 1.0f, c[1] < 0 ? -1.0f : 1.0f, 1.0f, 1.0f};
    float q[4] = {0, 0, 0, 0};
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) q[row] += q_inv[col * 4 + row] * s[col];
    const float k = c[0] * q[0] + c[1] * q[1] + c[2] * q[2] + c[3] * q[3];
    // A plane that practically passes through the corner would make the division blow up, so the
    // projection is returned without the oblique clip; NaN takes this way out too.
    if (!(std::fabs(k) >= 1e-10f)) return p;
    Mat4 out = p;
    for (int col = 0; col < 4; ++col) out[col * 4 + 2] = c[col] / k;
    return out;
}

// Builds the mirrored view first, then the clip plane in that view's space, and last the
// projection clipped to it; each step needs the one before.
PlanarCamera planar_camera(const Mat4& view, const Mat4& projection, const std::array<float, 3>& c, float h,
                           const std::array<float, 3>& normal) {
    PlanarCamera cam;
    const auto n = planar_unit_normal(normal);
    cam.view = view_reflect_across_plane(view, h, normal);
    // Signed distance from the camera to the plane; moving back by twice that along the normal
    // gives the mirror position. With an upward normal, h = 1 and the camera at y = 3, d is 2 and
    // the position is y = -1.
    const float d = n[0] * c[0] + n[1] * c[1] + n[2] * c[2] - h * n[1];
    for (int a = 0; a < 3; ++a) cam.position[a] = c[a] - 2.0f * d * n[a];
    // The plane in world space (n . x - h n.y = 0), taken to the mirrored view space.
    const float p[4] = {n[0], n[1], n[2], -h * n[1]};
    // A plane transforms by the inverse transpose, hence the sum down each column of the inverse.
    // With an identity view, an upward normal and h = 1, the result is (0, -1, 0, 1): a point at
    // world y = 3 lands at view y = -1 and evaluates to 2, its distance above the plane.
    const Mat4 inv = mat4_inverse(cam.view);
    for (int k = 0; k < 4; ++k) {
        float v = 0.0f;
        for (int row = 0; row < 4; ++row) v += inv[k * 4 + row] * p[row];
        cam.clip_plane[k] = v;
    }
    cam.projection = projection_oblique_clip(projection, cam.clip_plane);
    cam.view_proj = mat4_mul(cam.projection, cam.view);
    return cam;
}

// Chooses what a probe draws and fills the slot table alongside, so each entry's slot number is
// the position of its matrices in the table. Models go first, which means nodes are the first to
// lose out when slots run short. Culling comes before the limit check, so dropped counts only
// draws that would have been submitted.
PlanarDraws planar_draws_build(const std::vector<CachedModel>& models, const ModelPrimitiveMap& primitives,
                               const std::vector<PlanarDrawItem>& items, uint8_t imported_refraction,
                               const Mat4& view_proj) {
    PlanarDraws out;
    const Frustum planes = frustum_from_view_proj(view_proj);
    // A box whose maximum x is below its minimum x counts as having no bounds and is kept, not
    // culled.
    auto culled = [&](const float mn[3], const float mx[3]) {
        return mx[0] >= mn[0] && frustum_culls_aabb(planes, mn, mx);
    };
    auto used = [&] { return uint32_t(out.slots.size() / kPlanarSlotBytes); };
    static constexpr float kWhite[4] = {1, 1, 1, 1};
    for (const CachedModel& m : models) {
        if (m.skinned) continue;
        const ModelPrimitive* p = cached_model_primitive(primitives, m);
        if (!p || p->alpha_mode == 2 || primitive_routed_to_refraction(*p, imported_refraction)) continue;
        const Aabb box = aabb_transform(m.transform, {{p->local_min[0], p->local_min[1], p->local_min[2]},
                                                      {p->local_max[0], p->local_max[1], p->local_max[2]}});
        if (culled(box.min.data(), box.max.data())) continue;
        if (used() >= kPlanarMaxSlots) {
            ++out.dropped;
            continue;
        }
        out.models.push_back({m.mesh_key, m.primitive_index, used()});
        slot_write(out.slots, view_proj, m.transform, kWhite);
    }
    for (size_t i = 0; i < items.size(); ++i) {
        const PlanarDrawItem& it = items[i];
        if (culled(it.world_min, it.world_max)) continue;
        if (used() >= kPlanarMaxSlots) {
            ++out.dropped;
            continue;
        }
        // The item index and the slot are stored separately because they drift apart: culled items
        // use no slot and models have already taken the first ones.
        out.nodes.push_back({uint32_t(i), used()});
        slot_write(out.slots, view_proj, it.model, it.tint);
    }
    return out;
}

std::string reflect_scene_shader_source() { return std::string(passes_wgsl::reflect_scene); }

// Encodes the probes into the caller's encoder and returns counts summed over them. The early
// returns come before any shared object is created, so a frame without probes or without anything
// to draw costs little.
PlanarRecordReport planar_reflections_record(Renderer& r, gpu::CommandEncoder& encoder, Scene& scene,
                                             Profiler& profiler) {
    PlanarRecordReport report;
    // 1. A live probe.
    if (!r.planar) return report;
    PlanarState& st = *r.planar;
    if (std::none_of(st.list.begin(), st.list.end(), [](const PlanarReflection& p) { return p.tag != kPlanarVacant; }))
        return report;
    // 2-3. Something to draw.
    const uint8_t imported = r.physical_transmission ? 1 : 0;
    const std::vector<PlanarDrawItem> items = planar_reflection_draw_list(scene, imported);
    MaterialSystem* ms = r.material_system.get();
    static const std::vector<CachedModel> kNoModels;
    static const ModelPrimitiveMap kNoPrimitives;
    const std::vector<CachedModel>& models = r.scene_pass ? r.scene_pass->models : kNoModels;
    const ModelPrimitiveMap& primitives = r.scene_pass ? r.scene_pass->primitives : kNoPrimitives;
    const bool instances = ms && !ms->opaque_draws.empty();
    if (!instances && models.empty() && items.empty()) return report;
    // 4-5. Shared objects and the light block.
    if (!st.resources) planar_resources_create(r, st);
    PlanarResources& res = *st.resources;
    const std::vector<uint8_t> light = reflect_light_bytes(r);
    r.queue.write_buffer(res.light_buf, 0, light.data(), light.size());
    // 6. Materials left out of the probes.
    std::vector<uint32_t> excluded;
    // Marks are indexed from zero but the excluded ids start at one, so a nonzero mark at index 4
    // excludes id 5.
    if (ms)
        for (size_t m = 0; m < ms->planar_exclusion_marks.size(); ++m)
            if (ms->planar_exclusion_marks[m].first != 0) excluded.push_back(uint32_t(m + 1));
    gpu::Buffer arena_vb, arena_ib;
    if (r.gpu_driven) {
        arena_vb = r.gpu_driven->arena.vertex_buffer;
        arena_ib = r.gpu_driven->arena.index_buffer;
    }
    // The frame view's unjittered camera: a probe is not part of the temporal sequence.
    const FrameView& fv = r.frame_view;
    // 7. Every live probe.
    for (size_t t = 0; t < st.list.size(); ++t) {
        PlanarReflection& probe = st.list[t];
        if (probe.tag == kPlanarVacant || !st.per_view[t]) continue;
        // Tested before the camera is built, so that NaN never reaches the matrices. The message
        // is printed once per probe, as the flag stays set until the entry is reset by removal or
        // reuse.
        if (!std::isfinite(probe.height) || !finite3(probe.normal)) {
            if (!probe.non_finite_reported) {
                probe.non_finite_reported = true;
                std::fprintf(stderr, "alder: planar reflection %zu skipped: its height or normal is not finite\n", t);
            }
            continue;
        }
        const PlanarCamera cam = planar_camera(fv.view, fv.proj, fv.camera_position, probe.height, probe.normal);
        const std::vector<uint8_t> pv = probe_per_view_bytes(r, cam);
        r.queue.write_buffer(*st.per_view[t], 0, pv.data(), pv.size());
        // Uses the material system's ordinary per-view entries with binding 0 swapped for this
        // probe's buffer, so material shaders run unchanged with the mirrored camera. The group is
        // kept for later frames; only the buffer's contents are rewritten.
        if (ms && !st.per_view_bg[t]) {
            std::vector<gpu::BindGroupEntry> e = material_per_view_entries(*ms, r);
            for (gpu::BindGroupEntry& entry : e)
                if (entry.binding == 0) entry = {.binding = 0, .buffer = *st.per_view[t]};
            st.per_view_bg[t] = r.device.create_bind_group(
                {.label = "planar_probe_per_view_bg_live", .layout = ms->layouts.per_view, .entries = e});
        }
        const Frustum planes = frustum_from_view_proj(cam.view_proj);
        const PlanarDraws draws = planar_draws_build(models, primitives, items, imported, cam.view_proj);
        if (!draws.slots.empty()) {
            // Allocated once on the first need and reused, with room for the slot limit that
            // planar_draws_build enforces. The bind group covers a single slot, and the dynamic
            // offset slides that window to the one a draw needs.
            if (!st.model_buf[t]) {
                st.model_buf[t] =
                    r.device.create_buffer({.label = "reflect_model_buf",
                                            .size = kPlanarModelBufBytes,
                                            .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
                st.model_bg[t].reset();
            }
            if (!st.model_bg[t])
                st.model_bg[t] = r.device.create_bind_group(
                    {.label = "reflect_model_bg",
                     .layout = res.model_dyn_layout,
                     .entries = {{.binding = 0, .buffer = *st.model_buf[t], .offset = 0, .size = kPlanarSlotBytes}}});
            r.queue.write_buffer(*st.model_buf[t], 0, draws.slots.data(), draws.slots.size());
        }
        const std::array<TargetTexture, 5>& tg = probe.targets;
        // 7.11. Material instances.
        {
            // This pass is recorded even with no instances to draw, because its clears prepare the
            // colour and depth that the second pass loads. The colour attachments must stay in the
            // order the material pipelines write them.
            gpu::RenderPassDescriptor d{.label = "alder_planar_reflection_materials"};
            for (uint32_t a : {kPlanarColor, kPlanarMaterial, kPlanarMotion, kPlanarAlbedo})
                d.color_attachments.push_back(
                    {.view = tg[a].view, .load_op = gpu::LoadOp::Clear, .store_op = gpu::StoreOp::Store});
            d.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = tg[kPlanarDepth].view,
                                                                               .depth_load_op = gpu::LoadOp::Clear,
                                                                               .depth_store_op = gpu::StoreOp::Store,
                                                                               .depth_clear_value = 1.0f};
            d.timestamp_writes = profiler_pass_timestamps(profiler, "planar_probe_materials");
            gpu::RenderPassEncoder pass = encoder.begin_render_pass(d);
            if (instances && st.per_view_bg[t]) {
                MaterialFrustum mf{planes.planes};
                const MaterialPrimitiveLookup lookup = transparency_material_lookup(r);
                const ModelPrimitiveMap* prims = &primitives;
                // Looks up an instance's local box by mesh key and primitive index. A primitive
                // that isn't cached yields an inverted box, the form planar_draws_build also takes
                // to mean no bounds.
                auto bounds = [prims](const MaterialDrawItem& item) {
                    CachedModel probe_model;
                    probe_model.mesh_key = item.mesh_key;
                    probe_model.primitive_index = item.primitive_index;
                    const ModelPrimitive* p = cached_model_primitive(*prims, probe_model);
                    if (!p) return MeshBounds{{1, 1, 1}, {-1, -1, -1}};
                    return MeshBounds{{p->local_min[0], p->local_min[1], p->local_min[2]},
                                      {p->local_max[0], p->local_max[1], p->local_max[2]}};
                };
                report.material_draws +=
                    material_system_per_view_planar(*ms, pass,
                                                    MaterialViewPass{.per_view_bg = &*st.per_view_bg[t],
                                                                     .mirror = true,
                                                                     .frustum = &mf,
                                                                     .view = {.position = cam.position}},
                                                    excluded, lookup, {arena_vb, arena_ib}, bounds);
            }
            pass.end();
        }
        // 7.12. Cached models and scene nodes.
        {
            // Loads colour and depth from the materials pass so that models and instances hide
            // each other correctly. The other three targets aren't attached here and keep what the
            // first pass wrote.
            gpu::RenderPassDescriptor d{.label = "alder_planar_reflection_models"};
            d.color_attachments.push_back(
                {.view = tg[kPlanarColor].view, .load_op = gpu::LoadOp::Load, .store_op = gpu::StoreOp::Store});
            d.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = tg[kPlanarDepth].view,
                                                                               .depth_load_op = gpu::LoadOp::Load,
                                                                               .depth_store_op = gpu::StoreOp::Store};
            d.timestamp_writes = profiler_pass_timestamps(profiler, "planar_probe_models");
            gpu::RenderPassEncoder pass = encoder.begin_render_pass(d);
            // The bind group can survive from an earlier frame while this frame's lists are empty,
            // so both are checked.
            if (res.pipeline && st.model_bg[t] && (!draws.models.empty() || !draws.nodes.empty())) {
                pass.set_pipeline(res.pipeline->render_pipeline());
                pass.set_bind_group(1, res.light_bg);
                for (const PlanarModelDraw& md : draws.models) {
                    CachedModel key;
                    key.mesh_key = md.mesh_key;
                    key.primitive_index = md.primitive_index;
                    const ModelPrimitive* p = cached_model_primitive(primitives, key);
                    if (!p) continue;
                    const uint32_t offset = md.slot * uint32_t(kPlanarSlotBytes);
                    uint32_t first = 0;
                    int32_t base = 0;
                    // A primitive with its own buffers is drawn from index 0. One living in the
                    // shared arena needs its first index and base vertex, and is skipped if its
                    // range doesn't fit the index buffer, whose size is counted in 4-byte indices.
                    if (p->vertex_buffer) {
                        if (!p->index_buffer) stop("buffer slices can not be empty");
                        set_buffers(pass, *p->vertex_buffer, *p->index_buffer);
                    } else {
                        if (!arena_primitive_in_range(*p, arena_ib ? arena_ib.size() / 4 : 0)) continue;
                        set_buffers(pass, arena_vb, arena_ib);
                        first = p->arena_first_index;
                        base = p->arena_base_vertex;
                    }
                    pass.set_bind_group(0, *st.model_bg[t], {&offset, 1});
                    pass.set_bind_group(2, p->material_bind_group);
                    pass.draw_indexed(p->index_count, 1, first, base, 0);
                    ++report.model_draws;
                }
                for (const PlanarNodeDraw& nd : draws.nodes) {
                    if (nd.item >= items.size()) stop("planar node draw within the item list");
                    const PlanarDrawItem& it = items[nd.item];
                    const uint32_t offset = nd.slot * uint32_t(kPlanarSlotBytes);
                    pass.set_bind_group(0, *st.model_bg[t], {&offset, 1});
                    pass.set_bind_group(2, it.material_bind_group);
                    set_buffers(pass, it.vertex_buffer, it.index_buffer);
                    pass.draw_indexed(it.index_count, 1, 0, 0, 0);
                    ++report.node_draws;
                }
            }
            pass.end();
        }
        // Counts probes whose passes were encoded, including those that only cleared their
        // targets; vacant and non-finite ones were skipped above.
        ++report.probes_recorded;
    }
    return report;
}

}  // namespace alder
