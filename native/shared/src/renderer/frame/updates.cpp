// Per-frame renderer updates: pipeline warm-up requests, the frame and view uniform blocks, and
// the texture demand of streamed textures.
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/uniform_bytes.hpp"
#include "engine/renderer/materials/froxel.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "engine/renderer/passes/screen_space.hpp"
#include "engine/renderer/post/post_chain_frame.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "engine/renderer/textures/material_indirection.hpp"

namespace alder {

namespace {

using uniform_bytes::put_f32;
using uniform_bytes::put_u32;

// Skips empty references, so a pipeline that does not exist leaves no gap and the list holds
// usable entries.
void add(std::vector<LazyPipelineRef>& list, const LazyPipelineRef& p) {
    if (p) list.push_back(p);
}

}  // namespace

// Adds the two counters without wrapping. The comparison subtracts instead of adding, so the test
// cannot overflow itself: with a total of max - 2 and 5 material pipelines, total exceeds max - 5
// and the result is max.
uint64_t renderer_pipeline_count(const Renderer& r) {
    const uint64_t material = r.material_system ? r.material_system->pipelines_built : 0;
    const uint64_t total = r.pipelines_built_total;
    return total > std::numeric_limits<uint64_t>::max() - material ? std::numeric_limits<uint64_t>::max()
                                                                   : total + material;
}

// Packs the settings that decide which pipelines are needed into one number, so a change can be
// found with a single comparison. The bit positions are shared with pipeline_warm_list and must
// change in both places. For example, a 3D frame with just shadows and TAA on gives 1 + 4 + 8 =
// 13.
uint64_t pipeline_warm_key(const Renderer& r, bool is_3d) {
    uint64_t key = 0;
    auto bit = [&](unsigned n, bool on) {
        if (on) key |= uint64_t(1) << n;
    };
    bit(0, is_3d);
    // Needs the 3D frame, the switch and the state object together, so a switch without its state
    // does not ask for these pipelines.
    bit(1, is_3d && r.gpu_driven_on && r.gpu_driven != nullptr);
    bit(2, r.shadows_enabled);
    bit(3, r.taa_enabled);
    bit(4, r.ambient_occlusion);
    bit(5, r.glow_enabled);
    bit(6, r.auto_exposure);
    bit(7, r.sharpen_strength > 0.0f);
    // The separate upscale pipeline is needed when TAA is off and the scene is rendered smaller
    // than the output. The limit of 0.999 keeps a scale that misses 1 by rounding from counting:
    // 0.75 sets the bit, 0.9995 does not.
    bit(8, !r.taa_enabled && r.render_scale < 0.999f);
    bit(9, r.ssr_enabled);
    bit(10, r.ssgi_enabled);
    bit(11, r.dof_enabled);
    bit(12, r.motion_blur);
    bit(13, r.sss_enabled);
    bit(14, r.pt_mode != 0);
    return key;
}

// The pipelines the configuration uses, in collection order; the families that do not exist yet
// contribute nothing.
std::vector<LazyPipelineRef> pipeline_warm_list(const Renderer& r, uint64_t key) {
    std::vector<LazyPipelineRef> list;
    add(list, r.pipeline_2d);
    // A 2D frame needs nothing beyond the 2D pipeline, so the other bits are ignored.
    if (!(key & 1u)) return list;
    if (r.scene) {
        const ScenePipelines& s = *r.scene;
        for (const LazyPipelineRef& p : {s.prepassed, s.node_prepassed, s.node_prepassed_default_textures,
                                         s.transparent_double_sided, s.transparent, s.depth_prepass.opaque, s.scene})
            add(list, p);
    }
    // The GPU-driven cull and draw pipelines (the draws of the first frame would build them otherwise).
    if ((key >> 1) & 1u && r.gpu_driven) {
        const GpuDrivenState& g = *r.gpu_driven;
        for (const LazyPipelineRef& p :
             {g.cull_pipeline, g.depth_pipeline, g.depth_records_pipeline, g.depth_records_double_sided_pipeline,
              g.main_prepassed_pipeline, g.main_prepassed_default_textures_pipeline,
              g.main_prepassed_single_sided_pipeline, g.main_prepassed_default_textures_single_sided_pipeline,
              g.main_prepassed_records_double_sided_pipeline})
            add(list, p);
    }
    // The compose, composite and froxel pipelines depend on no setting bit, just on a 3D frame and
    // on their owner existing.
    if (r.post_chain) add(list, r.post_chain->pipelines.compose.pipeline);
    if (r.postfx) add(list, r.postfx->composite.pipeline);
    if (r.froxel) add(list, r.froxel->pipeline);
    if ((key >> 2) & 1u && r.shadows) {
        add(list, r.shadows->pipeline);
        add(list, r.shadows->pipeline_skinned);
    }
    auto on = [key](unsigned b) { return ((key >> b) & 1u) != 0; };
    // Null when the owner has not been created, so the blocks below test the pointer as well as
    // the bit before they read from it.
    const PostChainPipelines* pc = r.post_chain ? &r.post_chain->pipelines : nullptr;
    const ScreenSpaceState* ss = r.screen_space.get();
    if (on(3) && r.post_chain) add(list, r.post_chain->taa.pipeline);
    if (on(8) && pc) add(list, pc->upscale.pipeline);
    // Ambient occlusion brings the two depth pyramid pipelines along with its own pair.
    if (on(4) && ss) {
        for (const LazyPipelineRef& p :
             {ss->hiz.linearize_pipeline, ss->hiz.downsample_pipeline, ss->ssao.pipeline, ss->ssao.blur_pipeline})
            add(list, p);
    }
    if (on(5) && r.postfx) {
        const GlowPipelines& g = r.postfx->glow;
        for (const LazyPipelineRef& p : {g.threshold_downsample, g.downsample, g.upsample}) add(list, p);
    }
    if (on(6) && pc) add(list, pc->exposure.pipeline);
    if (on(7) && pc) add(list, pc->cas.pipeline);
    if (on(9) && ss) {
        add(list, ss->ssr.pipeline);
        add(list, ss->ssr.temporal_pipeline);
    }
    if (on(10) && ss) {
        const SsgiPass& g = ss->ssgi;
        // The list takes one trace pipeline: trace_hw_pipeline when it exists, otherwise
        // trace_pipeline.
        for (const LazyPipelineRef& p :
             {g.place_pipeline, g.temporal_pipeline, g.spatial_pipeline, g.resolve_pipeline,
              g.trace_hw_pipeline ? g.trace_hw_pipeline : g.trace_pipeline})
            add(list, p);
    }
    if (pc) {
        if (on(11)) add(list, pc->dof.pipeline);
        if (on(12)) add(list, pc->motion_blur.pipeline);
        if (on(13)) add(list, pc->sss.pipeline);
    }
    return list;
}

// Cheap to call each frame, because an unchanged key returns before a list is built. The key is
// stored before the work is handed to the warmer, so the next call with the same settings does not
// hand it over again.
void pipeline_warm_request(Renderer& r, bool is_3d) {
    const uint64_t key = pipeline_warm_key(r, is_3d);
    if (key == r.warm_key) return;
    r.warm_key = key;
    r.warmer.spawn(pipeline_warm_list(r, key));
}

std::array<uint8_t, 80> per_frame_bytes(const Renderer& r, float time, float delta_time) {
    // Zero-filled because bytes 12 to 15, between the frame counter and the surface size, are not
    // written below.
    std::array<uint8_t, 80> b{};
    // Uses the same inputs as render_targets_create, whose output size is held in surface_config,
    // so the shader sees the size the targets were built for as long as render_scale is unchanged
    // since then.
    const Size2 render = render_size({r.surface_config.width, r.surface_config.height}, r.render_scale);
    put_f32(&b[0], time);
    put_f32(&b[4], delta_time);
    put_u32(&b[8], r.taa_frame_counter);
    put_f32(&b[16], float(r.surface_config.width));
    put_f32(&b[20], float(r.surface_config.height));
    put_f32(&b[24], float(render.width));
    put_f32(&b[28], float(render.height));
    put_f32(&b[32], r.frame_view.jitter_px[0]);
    put_f32(&b[36], r.frame_view.jitter_px[1]);
    put_f32(&b[40], r.weather[0]);
    put_f32(&b[44], r.weather[1]);
    std::memcpy(&b[48], r.wind.data(), 16);
    std::memcpy(&b[64], r.cloud.data(), 16);
    return b;
}

std::vector<uint8_t> per_view_bytes(const Renderer& r) {
    namespace lo = lighting_offset;
    // The fields below fill the block without gaps, and the last copy ends exactly at its size:
    // 8976 + 192 = 9168. Changing the length of one field moves the offset of each field after it.
    std::vector<uint8_t> b(9168, 0);
    const auto& m = r.camera_matrices;
    std::memcpy(&b[0], m[kCamView].data(), 64);
    std::memcpy(&b[64], m[kCamProj].data(), 64);
    std::memcpy(&b[128], m[kCamViewProj].data(), 64);
    std::memcpy(&b[192], r.frame_view.prev_view_proj.data(), 64);
    std::memcpy(&b[256], m[kCamInvProj].data(), 64);
    std::memcpy(&b[320], r.camera_position.data(), 12);
    // The fourth float of the lighting block's camera position fills the four bytes after the
    // three coordinates, so the next field starts at 336.
    put_f32(&b[332], r.lighting.f32(lo::camera_pos + 12));
    const float camera_dir[4] = {0.0f, 0.0f, -1.0f, 1.2217305f};
    std::memcpy(&b[336], camera_dir, 16);
    const uint8_t* l = r.lighting.bytes.data();
    std::memcpy(&b[352], l + lo::ambient, 16);
    // One fog colour, the sky's; the density is the renderer's.
    const std::array<float, 3> fog = r.sky ? r.sky->state.fog_color : std::array<float, 3>{r.fog[0], r.fog[1], r.fog[2]};
    std::memcpy(&b[368], fog.data(), 12);
    put_f32(&b[380], r.fog[3]);
    std::memcpy(&b[384], l + lo::light_dir, 16);
    std::memcpy(&b[400], l + lo::light_color, 16);
    // One copy takes the 16-byte count and the 256-byte array behind it, which relies on the two
    // being adjacent in the lighting block. It ends at 416 + 272 = 688, where the point lights
    // start.
    std::memcpy(&b[416], l + lo::dir_light_count, 16 + 256);
    // The same pattern for point lights: 16 bytes of count and 8192 bytes of array, ending at
    // 8896.
    std::memcpy(&b[688], l + lo::point_light_count, 16 + 8192);
    std::memcpy(&b[8896], l + lo::shadow_cascade_splits, 16);
    std::memcpy(&b[8912], l + lo::shadow_view_matrix, 64);
    std::memcpy(&b[8976], l + lo::shadow_cascade_vps, 192);
    return b;
}

// Refreshes the frame view first, because the jitter and the previous view-projection matrix
// packed later are read from it. The lighting block is then updated, and the two uniform blocks
// are built and uploaded last.
void frame_uniforms_update(Renderer& r, float time, float delta_time) {
    namespace lo = lighting_offset;
    renderer_frame_view_refresh(r);
    // The fourth component carries the time here, while per_frame_bytes copies the four wind
    // values unchanged.
    r.lighting.set_vec4(lo::wind, r.wind[0], r.wind[1], r.wind[2], time);
    r.lighting.set_vec4(lo::cloud, r.cloud[0], r.cloud[1], r.cloud[2], r.cloud[3]);
    r.lighting.set_f32(lo::frame_misc, delta_time);
    r.lighting.set_vec4(lo::weather, r.weather[0], r.weather[1], r.weather[2], r.weather[3]);
    // Without a material system there are no buffers to fill, but the lighting block has already
    // been updated for its other users.
    if (!r.material_system) return;
    const std::array<uint8_t, 80> frame = per_frame_bytes(r, time, delta_time);
    const std::vector<uint8_t> view = per_view_bytes(r);
    r.queue.write_buffer(r.material_system->per_frame_buffer, 0, frame.data(), frame.size());
    r.queue.write_buffer(r.material_system->per_view_buffer, 0, view.data(), view.size());
    if (r.texture_store.global_table) global_material_indirection_flush(*r.texture_store.global_table, r.queue);
}

float texture_demand_pixel_angle(const Mat4& p, uint32_t surface_height) {
    // The visible height at distance 1 is 2 / |p[5]|, and dividing by the rows gives the height of
    // one pixel: p[5] = 2 and 1000 rows give 0.001. The absolute value accepts a flipped
    // projection, and the two floors avoid division by zero.
    return 2.0f / std::max(std::fabs(p[5]), 0.001f) / float(std::max<uint32_t>(1, surface_height));
}

// Size times footprint is the number of texels one pixel covers. Subtracting 1 picks a level finer
// than an exact match: a size of 4096 and a footprint of 1/256 give 16 texels, log2 is 4, and the
// result is 3.
uint32_t texture_demand_level(uint32_t size, float footprint) {
    const double level = std::floor(std::log2(double(size) * double(footprint)) - 1.0);
    // Written as a negated test so that NaN also ends at level 0, as do small products and the
    // negative infinity that a zero size gives.
    if (!(level > 0.0)) return 0;
    // Converting a float that is too large to an integer is undefined, so huge or infinite levels
    // are capped before the cast.
    if (level >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return uint32_t(level);
}

// Lowers the requested level of the textures used by one draw. Taking the minimum keeps the finest
// demand over several draws, whatever their order, and makes a repeated id harmless. Id 0 and ids
// without a stream entry are skipped.
void texture_demand_accumulate(Renderer& r, const std::array<uint32_t, 5>& ids, float uv_density, float distance,
                               float pixel_angle) {
    const bool measured = uv_density > 0.0f && pixel_angle > 0.0f;
    // The distance floor keeps a very near surface from shrinking the footprint to nothing. With a
    // density of 0.5, a distance of 10 and an angle of 0.001 this is 0.005; a 2048 texture then
    // covers 10.24 texels per pixel and asks for level 2.
    const float footprint = uv_density * std::max(distance, 0.05f) * pixel_angle;
    for (const uint32_t id : ids) {
        if (id == 0) continue;
        const auto it = r.texture_stream.find(id);
        if (it == r.texture_stream.end()) continue;
        TextureStreamEntry& d = it->second;
        // A draw without a usable density or angle asks for level 0, the full size, rather than
        // risk a blurred texture.
        d.requested_bias = measured ? std::min(d.requested_bias, texture_demand_level(d.full_size, footprint)) : 0;
    }
}

}  // namespace alder
