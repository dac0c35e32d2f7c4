/*
 * Records the demo's post-processing: the lit scene is composed with the glow, optionally resolved
 * by TAA, and then passed through the tail effects, each stage writing to a target owned here.
 * Targets, bind groups and TAA state live together in one private object and are renewed together
 * when the size or the HDR view changes. The tail's source selection decides which target is
 * handed back for the composite.
 */
#include "scene_demo_post.hpp"

#include "engine/renderer/core/profiler.hpp"

namespace alder::demo {

namespace {
using gpu::TextureFormat;
using gpu::TextureUsage;

struct Target {
    gpu::Texture texture;
    gpu::TextureView view;
};

// `CopySrc` allows a target to be copied out, as a reader of `last_taa_output` needs.
Target make(gpu::Device& d, const char* label, uint32_t w, uint32_t h, TextureFormat f) {
    Target t;
    t.texture = d.create_texture({.label = label, .size = {w, h, 1}, .format = f,
                                  .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment | TextureUsage::CopySrc});
    t.view = t.texture.create_view();
    return t;
}
}  // namespace

// Holds all GPU objects and the state that carries over between frames. The two TAA colour and
// provenance targets form pairs with the same index.
struct DemoPostChain::Impl {
    gpu::Device device;
    gpu::Queue queue;
    PostChainPipelines pipelines;
    PostChainBindGroups groups;
    TaaPipelines taa;
    TaaBindGroups taa_groups;
    TaaState taa_state;
    gpu::Sampler sampler, point;
    gpu::Texture black, aerial;
    uint32_t w = 0, h = 0;
    Target composed, dof0, dof1, dof3, sss;
    std::array<Target, 2> taa_color, taa_prov;
    // Index of the TAA colour target written last; it keeps its value through frames without TAA.
    uint32_t last_written = 0;
    // The HDR view the targets and bind groups were last made for.
    gpu::TextureView hdr_seen;

    // Returns early while size and HDR view are unchanged, so the TAA history survives from frame
    // to frame. A new HDR view counts as a change even at the same size.
    void ensure(const DemoPostInputs& in) {
        if (in.width == w && in.height == h && in.hdr == hdr_seen) return;
        w = in.width;
        h = in.height;
        hdr_seen = in.hdr;
        composed = make(device, "composed_rt", w, h, TextureFormat::Rgba16Float);
        for (int i = 0; i < 2; ++i) {
            taa_color[i] = make(device, i ? "taa_b" : "taa_a", w, h, TextureFormat::Rgba16Float);
            taa_prov[i] = make(device, i ? "taa_depth_history_b" : "taa_depth_history_a", w, h, TextureFormat::Rg16Float);
        }
        dof0 = make(device, "dof_rt", w, h, TextureFormat::Rgba16Float);
        dof1 = make(device, "dof_rt", w, h, TextureFormat::Rgba16Float);
        dof3 = make(device, "dof_rt", w, h, TextureFormat::Rgba16Float);
        sss = make(device, "sss_rt", w, h, TextureFormat::Rgba16Float);
        // The cached bind groups may still name the replaced views, and the fresh TAA targets hold
        // no history. All three resets therefore belong with the new targets.
        post_chain_bind_groups_reset(groups);
        taa_groups = {};
        taa_reset(taa_state);
    }
};

DemoPostChain::DemoPostChain(const gpu::Device& device) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    // The device comes first, because the queue, pipelines, samplers and textures are all made
    // from it. The sized targets wait for the first `record`.
    m.device = device;
    m.queue = m.device.queue();
    m.pipelines = post_chain_pipelines_create(m.device);
    m.taa = taa_pipelines_create(m.device);
    m.sampler = m.device.create_sampler(
        {.label = "composite_sampler", .mag_filter = gpu::FilterMode::Linear, .min_filter = gpu::FilterMode::Linear});
    m.point = m.device.create_sampler({.label = "post_pass_depth_sampler"});
    const uint16_t zero[4] = {0, 0, 0, 0};
    m.black = m.device.create_texture_with_data(
        m.queue, {.label = "ssr_rt", .size = {1, 1, 1}, .format = TextureFormat::Rgba16Float, .usage = TextureUsage::TextureBinding},
        zero, 8);
    // 0x3C00 is 1.0 as a half float, so this texel is (0, 0, 0, 1); four halves make the 8 bytes
    // passed below.
    const uint16_t clear[4] = {0, 0, 0, 0x3C00};
    m.aerial = m.device.create_texture_with_data(
        m.queue, {.label = "aerial_perspective_lut", .size = {1, 1, 1}, .dimension = gpu::TextureDimension::D3,
                  .format = TextureFormat::Rgba16Float, .usage = TextureUsage::TextureBinding},
        clear, 8);
}

// Defined here because `unique_ptr` needs the complete `Impl` to destroy it.
DemoPostChain::~DemoPostChain() = default;

// Before the first `record` no target has been created, so there is no image behind the returned
// handle yet.
const gpu::Texture& DemoPostChain::last_taa_output() const { return impl_->taa_color[impl_->last_written].texture; }

// Does not look at `s.enabled`; whether to run the chain is up to the caller.
DemoPostChain::Output DemoPostChain::record(gpu::CommandEncoder& encoder, Profiler& profiler, const DemoPostSettings& s,
                                       const DemoPostInputs& in) {
    Impl& m = *impl_;
    m.ensure(in);
    // Works on a copy, since the glow switch of the frame's inputs overrides the one in the
    // settings.
    ComposeSettings cs = s.compose;
    cs.glow_enabled = in.glow_enabled;
    const auto params = scene_compose_params_bytes(cs, mat4_inverse(in.view_proj), {});
    const gpu::TextureView black = m.black.create_view();
    scene_compose_record(m.pipelines, m.groups, m.device, m.queue, encoder, profiler, params, 0,
                         {.hdr = in.hdr, .ssr = black, .ssgi = black, .glow = in.glow, .albedo = in.albedo,
                          .depth = in.depth, .aerial = m.aerial.create_view(), .sampler = m.sampler,
                          .depth_sampler = m.point, .aerial_sampler = m.sampler},
                         m.composed.view);
    TaaFrameInput f;
    f.view = in.view;
    f.proj = in.proj;
    f.view_proj = in.view_proj;
    if (s.taa) {
        // Taken before the TAA calls receive the state, so that the tail and `last_taa_output`
        // refer to the target written in this frame.
        m.last_written = m.taa_state.write_index;
        taa_record(m.taa, m.taa_groups, m.taa_state, m.device, m.queue, encoder, profiler, f, false,
                   {.composed = m.composed.view, .depth = in.depth, .velocity = in.velocity, .sampler = m.sampler,
                    .depth_sampler = m.point},
                   {.color = {m.taa_color[0].view, m.taa_color[1].view}, .provenance = {m.taa_prov[0].view, m.taa_prov[1].view}});
    }
    const TailFrame tf{.taa_on = s.taa, .taa_write_index = m.last_written};
    TailViews v;
    // Every possible stage result is listed by source index, so the tail can chain whichever
    // effects are on. The effects' outputs below are these same views: `dof1` receives motion blur
    // and `dof3` the sharpened image.
    v.source[kSourceHdr] = in.hdr;
    v.source[kSourceComposed] = m.composed.view;
    v.source[kSourceTaaA] = m.taa_color[0].view;
    v.source[kSourceTaaB] = m.taa_color[1].view;
    v.source[kSourceDof] = m.dof0.view;
    v.source[kSourceMotionBlur] = m.dof1.view;
    v.source[kSourceSss] = m.sss.view;
    v.source[kSourceSharpen] = m.dof3.view;
    v.depth = in.depth;
    v.velocity = in.velocity;
    v.sampler = m.sampler;
    v.depth_sampler = m.point;
    v.dof_out = m.dof0.view;
    v.motion_blur_out = m.dof1.view;
    v.sss_out = m.sss.view;
    v.cas_out = m.dof3.view;
    const TailSources sources = tail_sources(s.tail, tf);
    tail_effects_record(m.pipelines, m.groups, m.device, m.queue, encoder, profiler, s.tail, sources, in.width, in.height,
                        in.proj, v);
    // Called with TAA off as well, and after the recording, so that the state learns of each
    // frame's matrices and whether TAA ran.
    taa_end_frame(m.taa_state, f, s.taa);
    const uint32_t variants[9] = {0, 0, 1, 2, 3, 4, 5, 6, 7};
    // `sources.output` indexes both tables, so the view and its variant must keep the same source
    // order.
    return {v.source[sources.output], variants[sources.output]};
}

}  // namespace alder::demo
