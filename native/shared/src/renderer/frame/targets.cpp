// Building and rebuilding the size-dependent render targets.
#include "engine/renderer/core/targets.hpp"

#include <algorithm>

#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/frame/targets_build.hpp"
#include "engine/renderer/passes/planar_pass.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "engine/virtual_geometry/integration.hpp"

namespace alder {

namespace {

using U = gpu::TextureUsage;
using F = gpu::TextureFormat;

// Short names for the usage flags that the make calls below combine. A target can be written in a
// compute pass with kSB and drawn to with kRA, so the flags on a target limit which kind of pass
// may fill it.
constexpr U kCS = U::CopySrc, kTB = U::TextureBinding, kSB = U::StorageBinding, kRA = U::RenderAttachment;

// Creates a texture together with its default view. Width and height are raised to at least 1
// because a zero-sized texture is invalid: a 0 x 720 request gives 1 x 720. A depth above 1
// selects a 3D texture, as the probe volumes need, and the default of 1 gives a plain 2D one.
TargetTexture make(const gpu::Device& d, const char* label, Size2 size, F format, U usage, uint32_t depth = 1) {
    TargetTexture t;
    t.texture =
        d.create_texture({.label = label,
                          .size = {std::max<uint32_t>(1, size.width), std::max<uint32_t>(1, size.height), depth},
                          .dimension = depth > 1 ? gpu::TextureDimension::D3 : gpu::TextureDimension::D2,
                          .format = format,
                          .usage = usage});
    t.view = t.texture.create_view();
    return t;
}

}  // namespace

// Builds the targets that share the render size. Assigning over the old members replaces texture
// and view together, so a view or bind group made earlier still refers to the old textures and
// must be made again.
void targets_create_scene(Renderer& r, Size2 render) {
    RenderTargets& t = r.targets;
    const gpu::Device& d = r.device;
    t.depth[0] = make(d, "depth_texture", render, F::Depth32Float, kCS | kTB | kRA);
    t.depth[1] = make(d, "depth_texture", render, F::Depth32Float, kCS | kTB | kRA);
    // Storage usage lets compute passes write this target directly; the other scene targets here
    // are filled as render attachments.
    t.hdr = make(d, "hdr_rt", render, F::Rgba16Float, kCS | kTB | kSB | kRA);
    t.material = make(d, "material_rt", render, F::Rg8Unorm, kCS | kTB | kRA);  // readable back
    t.albedo = make(d, "albedo_rt", render, F::Rgba8Unorm, kTB | kRA);
    t.composed = make(d, "composed_rt", render, F::Rgba16Float, kTB | kRA | kCS);  // readable back
}

void targets_create_glow(Renderer& r, Size2 render) {
    RenderTargets& t = r.targets;
    // Both lists are emptied first so that a rebuild does not append the new chain behind the old
    // one.
    t.glow_textures.clear();
    t.glow_views.clear();
    for (const Size2 s : glow_levels(render)) {
        TargetTexture level = make(r.device, "glow_mip_tex", s, F::Rgba16Float, kTB | kRA);
        // Texture and view are pushed in the same step, so index i in glow_views belongs to index
        // i in glow_textures.
        t.glow_textures.push_back(std::move(level.texture));
        t.glow_views.push_back(std::move(level.view));
    }
    // A second view of the largest-index-zero level, separate from glow_views[0]. It needs
    // glow_levels to return at least one size, since the list is indexed without a check.
    t.glow_level0_view = t.glow_textures[0].create_view();
}

// The result and its two history textures share one size and format. With with_blur false,
// ssao_blur keeps whatever it held before; render_targets_create passes true.
void targets_create_ssao(Renderer& r, Size2 render, bool with_blur) {
    RenderTargets& t = r.targets;
    const Size2 s = ssao_size(render);
    t.ssao = make(r.device, "ssao_rt", s, F::Rgba8Unorm, kTB | kSB);
    t.ssao_history[0] = make(r.device, "ssao_history_a", s, F::Rgba8Unorm, kTB | kSB);
    t.ssao_history[1] = make(r.device, "ssao_history_b", s, F::Rgba8Unorm, kTB | kSB);
    if (with_blur) targets_create_ssao_blur(r, render);
}

// Takes the same render size as targets_create_ssao and derives its own size from it, so the blur
// target matches the ssao target when both calls get the same value. It is drawn to rather than
// written as storage.
void targets_create_ssao_blur(Renderer& r, Size2 render) {
    r.targets.ssao_blur = make(r.device, "ssao_blur_rt", ssao_size(render), F::Rgba8Unorm, kTB | kRA);
}

// The pyramid is a list of separate single-level textures, not one texture with mips, so a compute
// pass can read one level while it writes the next. Lists are cleared first and stay parallel by
// index.
void targets_create_hiz(Renderer& r, Size2 render) {
    RenderTargets& t = r.targets;
    t.hiz_textures.clear();
    t.hiz_views.clear();
    for (const Size2 s : hiz_levels(render)) {
        TargetTexture level = make(r.device, "linear_depth_hiz_mip", s, F::R32Float, kTB | kSB);
        t.hiz_textures.push_back(std::move(level.texture));
        t.hiz_views.push_back(std::move(level.view));
    }
}

void targets_create_taa(Renderer& r, Size2 output, Size2 render) {
    RenderTargets& t = r.targets;
    // The size depends on r.temporal_upscale and r.render_scale as well as on the two arguments,
    // so both fields must be up to date before this call. Colour and depth history use the same
    // size.
    const Size2 s = taa_size(output, render, r.temporal_upscale, r.render_scale);
    t.taa[0] = make(r.device, "taa_a", s, F::Rgba16Float, kTB | kRA);
    t.taa[1] = make(r.device, "taa_b", s, F::Rgba16Float, kTB | kRA);
    t.taa_depth[0] = make(r.device, "taa_depth_history_a", s, F::Rg16Float, kTB | kRA);
    t.taa_depth[1] = make(r.device, "taa_depth_history_b", s, F::Rg16Float, kTB | kRA);
}

// Reflections and their history work at quarter_size of the render size, while the ssgi pair uses
// half_size. Both are derived from the same render argument, so they change together.
void targets_create_reflections(Renderer& r, Size2 render) {
    RenderTargets& t = r.targets;
    const Size2 q = quarter_size(render);
    t.ssr = make(r.device, "ssr_rt", q, F::Rgba16Float, kCS | kTB | kRA);
    t.ssr_history[0] = make(r.device, "ssr_history", q, F::Rgba16Float, kCS | kTB | kRA);
    t.ssr_history[1] = make(r.device, "ssr_history", q, F::Rgba16Float, kCS | kTB | kRA);
    const Size2 h = half_size(render);
    t.ssgi[0] = make(r.device, "ssgi_rt", h, F::Rgba16Float, kCS | kTB | kSB | kRA);
    t.ssgi[1] = make(r.device, "ssgi_rt", h, F::Rgba16Float, kCS | kTB | kSB | kRA);
}

void targets_create_probes(Renderer& r, Size2 render) {
    RenderTargets& t = r.targets;
    // The grid is stored before anything else because the textures and the header buffer below are
    // sized from the stored value.
    r.probe_grid_size = probe_grid(render);
    // The depth of 64 makes this and the two history textures 3D, with the probe grid as width and
    // height.
    t.probe_trace = make(r.device, "probe_trace", r.probe_grid_size, F::Rgba16Float, kCS | kTB | kSB, 64);
    t.probe_history[0] = make(r.device, "probe_history_0", r.probe_grid_size, F::Rgba16Float, kCS | kTB | kSB, 64);
    t.probe_history[1] = make(r.device, "probe_history_1", r.probe_grid_size, F::Rgba16Float, kCS | kTB | kSB, 64);
    // The byte size also depends on r.gi_mode_flag, which therefore has to be set before this
    // call.
    t.probe_header = r.device.create_buffer(
        {.label = "probe_header_buffer",
         .size = probe_header_bytes(r.probe_grid_size, r.gi_mode_flag),
         .usage = gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst | gpu::BufferUsage::Storage});
}

TargetTexture target_create_dof(Renderer& r, Size2 output) {
    return make(r.device, "dof_rt", output, F::Rgba16Float, kTB | kRA);
}

// The dof targets and sss follow the output size, while velocity follows the render size. With
// full false the function stops after sss and leaves dof[2] and dof[3] as they were.
void targets_create_post(Renderer& r, Size2 output, Size2 render, bool full) {
    RenderTargets& t = r.targets;
    t.dof[0] = target_create_dof(r, output);
    t.velocity = make(r.device, "velocity_rt", render, F::Rg16Float, kTB | kRA);
    t.dof[1] = target_create_dof(r, output);
    t.sss = make(r.device, "sss_rt", output, F::Rgba16Float, kTB | kRA);
    if (!full) return;
    t.dof[2] = target_create_dof(r, output);
    t.dof[3] = target_create_dof(r, output);
}

// The 1 x 1 size does not depend on the window, and render_targets_create does not call this
// function.
void targets_create_exposure(Renderer& r) {
    r.targets.exposure[0] = make(r.device, "exposure_a", {1, 1}, F::Rg16Float, kTB | kRA);
    r.targets.exposure[1] = make(r.device, "exposure_b", {1, 1}, F::Rg16Float, kTB | kRA);
}

// Stands in for the surface when there is none. It uses the output format, and its copy-source
// usage allows the finished picture to be copied out. The caller has to store the returned
// texture.
gpu::Texture headless_target_create(Renderer& r, uint32_t w, uint32_t h) {
    return r.device.create_texture({
        .label = "headless_swapchain",
        .size = {std::max<uint32_t>(1, w), std::max<uint32_t>(1, h), 1},
        .format = r.output_format,
        .usage = kCS | kTB | kRA,
    });
}

// The shadow history that a new target size makes stale: cached cascades, their fits and every
// virtual page. Returns the pages newly marked dirty.
uint32_t shadow_state_invalidate(ShadowResources& s) {
    s.shadow_caches_dirty = true;
    s.cascade_static_valid = {};
    // Clearing the flag is enough to retire a fit; the other fields of the cache entry are left as
    // they are.
    for (CascadeFitCache& c : s.fit_caches) c.valid = false;
    return vsm_pages_invalidate_all(s.vsm_state.pool);
}

float glow_param_value(bool auto_exposure, float manual_exposure) {
    // The floor of 0.05 avoids a division by zero and caps the result at 50. A manual exposure of
    // 0.5 gives 5, and 0.01 is treated as 0.05 and gives 50.
    return auto_exposure ? 2.5f : 2.5f / std::max(manual_exposure, 0.05f);
}

// Rebuilds what depends on the window size. The sizes form a chain: width and height give the
// output size, that gives the render size, and the targets take one or both. Histories are reset
// next to the textures they describe, because new textures hold no earlier frame.
void render_targets_create(Renderer& r, uint32_t width, uint32_t height, uint32_t lw, uint32_t lh) {
    // Runs before the sizes and targets in r are replaced, so it still finds the old ones there.
    vg_targets_resized(r);
    // 1-2. Sizes.
    if (width != 0 && height != 0) r.physical_size = {width, height};
    // Works from the arguments and not from physical_size, which keeps its last value when either
    // argument is zero.
    const Size2 out = output_size(width, height, r.output_scale);
    // 3. Shadow history.
    if (r.shadows) shadow_state_invalidate(*r.shadows);
    // 4. Previous-frame lists and the scene pass's history reset.
    for (auto& list : r.previous_frame_lists) list.clear();
    r.history_reset = true;
    frame_view_cut(r.frame_view);
    // 5-6. Surface, or a new headless target.
    r.surface_config.width = out.width;
    r.surface_config.height = out.height;
    r.logical_width = std::max<uint32_t>(1, lw);
    r.logical_height = std::max<uint32_t>(1, lh);
    if (r.surface) {
        // The new width and height must already be in surface_config, because this call hands the
        // whole configuration to the surface.
        r.surface->configure(r.device, r.surface_config);
    } else {
        r.headless_target = headless_target_create(r, out.width, out.height);
    }
    // 7. Render size.
    const Size2 render = render_size(out, r.render_scale);
    // The render size starts from the output size, so render_scale applies on top of output_scale.
    r.render_size_px = render;
    // 8-9. Scene targets (the passes build their bind groups per frame, so none is cached here).
    targets_create_scene(r, render);
    // 10. Glow chain and its parameter value.
    targets_create_glow(r, render);
    r.glow_param = glow_param_value(r.auto_exposure, r.manual_exposure);
    // 11. Ambient occlusion.
    targets_create_ssao(r, render, true);
    // The count and the valid flag are reset together, so the new, empty history textures are not
    // taken for accumulated frames.
    r.histories.ssao_count = 0;
    r.histories.ssao_valid = false;
    // 12. Depth pyramid.
    targets_create_hiz(r, render);
    // 13. Temporal anti-aliasing.
    targets_create_taa(r, out, render);
    r.histories.taa_count = 0;
    r.taa_history_index = 0;
    r.histories.taa_valid = false;
    r.histories.taa_written = false;
    r.histories.taa_reactive_seeded = false;
    // 14. Reflections, then screen-space GI.
    targets_create_reflections(r, render);
    r.histories.ssr_count = 0;
    r.histories.ssr_valid = false;
    r.ssr_history_index = 0;
    r.ssgi_history_index = 0;
    r.ssgi_valid = false;
    // Marks the ssgi history for a reset, in addition to clearing its valid flag and index.
    r.ssgi_reset_request = true;
    // 15. Probes.
    targets_create_probes(r, render);
    r.histories.probe_count = 0;
    r.histories.probe_valid = false;
    r.histories.probe_blend = 0.0f;
    r.histories.probe_energy = 0.0f;
    // 16. Post-processing targets.
    targets_create_post(r, out, render, true);
    // 17. Planar reflection probes follow the render size.
    planar_reflection_targets_rebuild(r);
}

}  // namespace alder
