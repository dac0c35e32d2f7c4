// The material ABI: bind group layouts, virtual include table, reactive entry validation and the
// pipelines of a custom material.
#include <cctype>

#include "base/stop.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/render_tier.hpp"
#include "engine/renderer/materials/embedded_wgsl.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/materials/vsm_sampling.hpp"

namespace alder {

namespace {

using gpu::ShaderStage;
using T = gpu::TextureSampleType;
using D = gpu::TextureViewDimension;
using S = gpu::SamplerBindingType;

constexpr ShaderStage kF = ShaderStage::Fragment;
constexpr ShaderStage kVF = ShaderStage::Vertex | ShaderStage::Fragment;

// Textures and samplers alternate: the loop runs b = 0, 2, 4, 6, 8 and gives textures the even and
// samplers the odd numbers up to 9. material_system_create fills the same eighteen bindings for
// its default group, so both lists have to change together.
std::vector<gpu::BindGroupLayoutEntry> per_material_entries() {
    std::vector<gpu::BindGroupLayoutEntry> e;
    for (uint32_t b = 0; b < 10; b += 2) {
        e.push_back(layout_entry::texture(b, kF));
        e.push_back(layout_entry::sampler(b + 1, kF));
    }
    e.push_back(layout_entry::uniform(10, kVF));
    e.push_back(layout_entry::uniform(11, kVF));
    e.push_back(layout_entry::texture(12, kF));
    e.push_back(layout_entry::sampler(13, kF));
    for (uint32_t b = 14; b <= 16; ++b) e.push_back(layout_entry::texture(b, kF, T::Float, D::D2Array));
    e.push_back(layout_entry::sampler(17, kF));
    return e;
}

std::vector<gpu::BindGroupLayoutEntry> scene_inputs_entries() {
    // WebGPU does not allow depth or unfilterable-float textures to be sampled through a filtering
    // sampler, hence the non-filtering samplers at 3 and 5.
    return {layout_entry::texture(0, kF),
            layout_entry::sampler(1, kF),
            layout_entry::texture(2, kF, T::Depth),
            layout_entry::sampler(3, kF, S::NonFiltering),
            layout_entry::texture(4, kF, T::UnfilterableFloat),
            layout_entry::sampler(5, kF, S::NonFiltering),
            layout_entry::texture(6, kF)};
}

// The cloud deck section of the scene shader, shared rather than copied.
std::string scene_cloud_deck_text() {
    const std::string_view s = embedded_wgsl::scene_shader;
    const size_t head = s.find("// Cloud deck");
    if (head == std::string_view::npos) stop("scene shader cloud deck section must be updated");
    // The copy starts at the beginning of the heading's line. If no newline precedes it, rfind
    // gives npos and npos + 1 wraps to 0, the start of the shader.
    const size_t begin = s.rfind('\n', head) + 1;
    const size_t next = s.find("\n// -----", head);
    if (next == std::string_view::npos) stop("scene shader cloud deck section must be updated");
    // The length includes the newline at next and stops before the following section. With begin
    // 100 and next 180 it is 81 characters, 100 to 180 inclusive.
    return "// The scene shader's cloud deck.\n" + std::string(s.substr(begin, next + 1 - begin));
}

// Reactive entry tokens.
struct Token {
    enum Kind : uint8_t { Ident, Arrow, Char } kind;
    std::string_view text;
};

// Splits WGSL text just finely enough for reactive_entry_check: identifiers, the arrow, and single
// characters for other ASCII, with blanks and comments dropped. Digits come out one by one. The
// tokens are views into s, which must outlive them.
std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
            ++i;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
            while (i < n && s[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            // WGSL block comments nest, so depth counts the openings: the end of an inner comment
            // takes it from 2 to 1 and the text after it is still skipped. An unclosed comment
            // swallows the rest of the input.
            int depth = 1;
            i += 2;
            while (i < n && depth > 0) {
                if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
                    ++depth;
                    i += 2;
                } else if (s[i] == '*' && i + 1 < n && s[i + 1] == '/') {
                    --depth;
                    i += 2;
                } else {
                    ++i;
                }
            }
        } else if (c < 0x80 && (std::isalpha(c) || c == '_')) {
            const size_t start = i;
            while (i < n && static_cast<unsigned char>(s[i]) < 0x80 &&
                   (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_'))
                ++i;
            out.push_back({Token::Ident, s.substr(start, i - start)});
        } else if (c == '-' && i + 1 < n && s[i + 1] == '>') {
            out.push_back({Token::Arrow, s.substr(i, 2)});
            i += 2;
        } else if (c >= 0x80) {
            ++i;
        } else {
            out.push_back({Token::Char, s.substr(i, 1)});
            ++i;
        }
    }
    return out;
}

bool is(const Token& t, std::string_view text) { return t.text == text; }

// Colour is either added or mixed by source alpha, and any mode other than kBlendModeAdditive gets
// the mix. Alpha accumulates coverage in both cases: 0.25 over 0.5 gives 0.25 + 0.5 * 0.75 =
// 0.625.
gpu::BlendState translucent_blend(uint8_t blend_mode) {
    gpu::BlendState b;
    b.color = blend_mode == kBlendModeAdditive
                  ? gpu::BlendComponent{gpu::BlendOperation::Add, gpu::BlendFactor::One, gpu::BlendFactor::One}
                  : gpu::BlendComponent{gpu::BlendOperation::Add, gpu::BlendFactor::SrcAlpha,
                                        gpu::BlendFactor::OneMinusSrcAlpha};
    b.alpha = {gpu::BlendOperation::Add, gpu::BlendFactor::One, gpu::BlendFactor::OneMinusSrcAlpha};
    return b;
}

// Creates a module and a pipeline under one validation scope; the scope's error becomes a GPU
// build error.
struct PipelineBuild {
    gpu::RenderPipeline pipeline;
    std::optional<std::string> error;
};

// Reads the layout, vertex buffers and depth format from m, so those must be set before the call.
// Translucent pipelines pass depth_write false, which keeps them from hiding what is drawn behind
// them later.
gpu::RenderPipelineDescriptor pipeline_descriptor(const CompiledMaterial& m, const gpu::ShaderModule& module,
                                                  const std::string& label, gpu::CullMode cull,
                                                  std::vector<gpu::ColorTargetState> targets, bool depth_write,
                                                  const std::string& fragment_entry) {
    return {
        .label = label,
        .layout = m.layout,
        .vertex = {.module = module, .entry_point = "vs_main", .buffers = m.vertex_buffers},
        .primitive = {.topology = gpu::PrimitiveTopology::TriangleList,
                      .front_face = gpu::FrontFace::Ccw,
                      .cull_mode = cull},
        .depth_stencil = gpu::DepthStencilState{.format = m.depth_format,
                                                .depth_write_enabled = depth_write,
                                                .depth_compare = gpu::CompareFunction::Less},
        .multisample = {.count = 1},
        .fragment = gpu::FragmentState{.module = module, .entry_point = fragment_entry, .targets = std::move(targets)}};
}

// Error scopes form a stack, so fn has to leave it balanced for the pop to take the scope pushed
// here.
std::optional<std::string> scoped(const gpu::Device& device, const std::function<void(const gpu::Device&)>& fn) {
    device.push_error_scope(gpu::ErrorFilter::Validation);
    fn(device);
    std::optional<gpu::Error> e = device.pop_error_scope();
    if (e) return e->message;
    return std::nullopt;
}

}  // namespace

// Looks at the render tier alone and keeps no result, unlike the scene switch in lighting.cpp,
// which also weighs the device's sampled-texture limit and is settled once.
bool material_local_light_shadows() { return local_light_shadows_enabled(render_tier_cell_get()); }

// Bindings 0 to 9 are fixed; the flags append 10 to 12 and 13 to 14 without renumbering.
// material_per_view_entries and the stub group in material_system.cpp must supply the same numbers
// and kinds.
std::vector<gpu::BindGroupLayoutEntry> material_per_view_layout_entries(MaterialAbiFlags flags) {
    std::vector<gpu::BindGroupLayoutEntry> e = {
        layout_entry::uniform(0, kVF),          layout_entry::texture(1, kF),
        layout_entry::sampler(2, kF),           layout_entry::texture(3, kF),
        layout_entry::texture(4, kF),           layout_entry::sampler(5, kF),
        layout_entry::texture(6, kF, T::Depth), layout_entry::texture(7, kF, T::Depth),
        layout_entry::texture(8, kF, T::Depth), layout_entry::sampler(9, kF, S::Comparison)};
    if (flags.vsm) {
        e.push_back(layout_entry::texture(10, kF, T::Uint, D::D2Array));
        e.push_back(layout_entry::texture(11, kF, T::Depth, D::D2Array));
        e.push_back(layout_entry::uniform(12, ShaderStage::Fragment, kMaterialVsmParamsBytes));
    }
    if (flags.local_shadows) {
        e.push_back(layout_entry::texture(13, kF, T::Depth, D::D2Array));
        e.push_back(layout_entry::uniform(14, ShaderStage::Fragment, kMaterialLocalShadowParamsBytes));
    }
    return e;
}

MaterialAbiLayouts material_abi_layouts_create(const gpu::Device& device, MaterialAbiFlags flags) {
    MaterialAbiLayouts l;
    // The flags stay beside the layouts because later steps, from the choice of includes to the
    // bind group entries, must agree with what the layouts contain.
    l.flags = flags;
    l.per_frame =
        device.create_bind_group_layout({.label = "abi_per_frame", .entries = {layout_entry::uniform(0, kVF)}});
    l.per_view =
        device.create_bind_group_layout({.label = "abi_per_view", .entries = material_per_view_layout_entries(flags)});
    l.per_material = device.create_bind_group_layout({.label = "abi_per_material", .entries = per_material_entries()});
    l.per_draw = device.create_bind_group_layout(
        {.label = "abi_per_draw",
         .entries = {layout_entry::uniform(0, kVF), layout_entry::uniform(1, ShaderStage::Vertex)}});
    l.scene_inputs = device.create_bind_group_layout({.label = "abi_scene_inputs", .entries = scene_inputs_entries()});
    return l;
}

std::vector<std::pair<std::string, std::string>> material_include_table(bool local_shadows) {
    namespace w = embedded_wgsl;
    // The name common/local_shadows.wgsl exists in both cases, so a material can include it
    // without knowing the flag; only the text behind it changes.
    return {
        {"material_abi.wgsl", std::string(w::material_abi)},
        {"common/pbr.wgsl", std::string(w::material_common_pbr)},
        {"common/shadows.wgsl", std::string(w::material_common_shadows)},
        {"common/fog.wgsl", std::string(w::material_common_fog)},
        {"common/tonemap.wgsl", std::string(w::material_common_tonemap)},
        {"common/sky.wgsl", std::string(w::material_common_sky)},
        {"common/clouds.wgsl", scene_cloud_deck_text()},
        {"common/instance_lod.wgsl", std::string(w::material_common_instance_lod)},
        {"common/local_shadows.wgsl",
         local_shadows ? std::string(w::material_common_local_shadows_sampling) + std::string(w::local_shadow_sampling)
                       : std::string(w::material_common_local_shadows)},
        {"materials/test_minimal.wgsl", std::string(w::material_test_minimal)},
    };
}

IncludeResult material_source_resolve(std::string_view root, const MaterialFiles& caller_files, bool local_shadows,
                                      bool vsm) {
    MaterialFiles table = material_include_table(local_shadows);
    table.insert(table.end(), caller_files.begin(), caller_files.end());
    IncludeResult r = resolve_includes(include_lookup_from_pairs(table), root);
    // The splice works on fully resolved text, so it waits until the includes are in place. A
    // failed resolve is returned with its error and is not spliced.
    if (vsm && r.ok()) r.text = vsm_material_sampling_splice(r.text);
    return r;
}

// Works on tokens, so that an fs_reactive inside a comment is not taken for an entry. The first
// function of that name marked @fragment decides: a wrong signature gives an error, a right one
// sets has_entry. With no such function the result is returned as initialised, which is not an
// error.
ReactiveEntryCheck reactive_entry_check(std::string_view text) {
    ReactiveEntryCheck out;
    const std::vector<Token> t = tokenize(text);
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        if (!(t[i].kind == Token::Ident && is(t[i], "fn") && is(t[i + 1], "fs_reactive"))) continue;
        // The attributes are the tokens since the last ';' or '}' before `fn`.
        bool fragment = false;
        // The condition tests j before lowering it, so the walk covers i - 1 down to 0 without
        // wrapping the unsigned index.
        for (size_t j = i; j-- > 0;) {
            if (is(t[j], ";") || is(t[j], "}")) break;
            if (is(t[j], "@") && j + 1 < i && is(t[j + 1], "fragment")) fragment = true;
        }
        // A function of this name without @fragment is no entry point, so the search goes on
        // behind it.
        if (!fragment) continue;
        size_t k = i + 2;
        while (k < t.size() && !is(t[k], "(")) ++k;
        if (k >= t.size()) {
            out.error = "fs_reactive has no parameter list";
            return out;
        }
        // Parameters can hold parentheses of their own. For (@location(0) uv: vec2f) depth goes 1,
        // 2, 1, 0, and k stops at the true end of the list.
        int depth = 0;
        for (; k < t.size(); ++k) {
            if (is(t[k], "(")) ++depth;
            if (is(t[k], ")") && --depth == 0) break;
        }
        // If the parentheses never balance, k equals t.size() here; the size test comes first so
        // that no token past the end is read.
        if (k + 2 >= t.size() || t[k + 1].kind != Token::Arrow || !is(t[k + 2], "ReactiveTranslucentOut")) {
            out.error =
                "fs_reactive must return ReactiveTranslucentOut with @location(0) HDR and @location(1) f32 reactive "
                "coverage";
            return out;
        }
        out.has_entry = true;
        return out;
    }
    return out;
}

gpu::VertexBufferLayout material_instance_buffer_layout() {
    using F = gpu::VertexFormat;
    // The attributes cover bytes 0 to 47, as the last starts at 36 and takes 12, so
    // kMaterialInstanceStride must be at least 48.
    return {.array_stride = kMaterialInstanceStride,
            .step_mode = gpu::VertexStepMode::Instance,
            .attributes = {{F::Float32x3, 0, 7},
                           {F::Float32, 12, 8},
                           {F::Float32, 16, 9},
                           {F::Float32x4, 20, 10},
                           {F::Float32x3, 36, 11}}};
}

MaterialCompileResult custom_material_compile(const gpu::Device& device, const MaterialAbiLayouts& layouts,
                                              const MaterialDescription& desc) {
    MaterialCompileResult out;
    const bool local = layouts.flags.local_shadows;
    // 1. Resolve and check the text; the checker names the file and line.
    ShaderSourceResult src = shader_source_build(
        [&, table =
                [&] {
                    // The closure owns this table and the views it returns point into it, so they
                    // are valid only as long as the closure lives.
                    MaterialFiles t = material_include_table(local);
                    t.insert(t.end(), desc.includes.begin(), desc.includes.end());
                    return t;
                }()](std::string_view name) -> std::optional<std::string_view> {
            // The first match wins and the built-in files come first, so a caller's include with a
            // built-in name does not replace it.
            for (const auto& [n, text] : table)
                if (n == name) return std::string_view(text);
            return std::nullopt;
        },
        desc.root);
    if (!src.ok()) {
        out.error = src.error;
        return out;
    }
    if (layouts.flags.vsm) src.text = vsm_material_sampling_splice(src.text);

    // Filled before the GPU calls because pipeline_descriptor reads from it. It stays local until
    // the end, so a failure returns an error and no half-made material.
    CompiledMaterial m;
    m.label = desc.label;
    m.color_formats = desc.color_formats;
    m.depth_format = desc.depth_format;
    m.includes = desc.includes;
    m.local_shadows = local;
    m.vsm = layouts.flags.vsm;
    m.translucent = desc.translucent;
    m.reads_scene = desc.reads_scene;
    m.instanced = desc.instanced;
    m.blend_mode = desc.blend_mode;
    m.vertex_buffers = desc.vertex_buffers;
    // When the description has one vertex buffer, as user_material_register passes, this becomes
    // slot 1, where the draw code binds instance buffers.
    if (desc.instanced) m.vertex_buffers.push_back(material_instance_buffer_layout());

    // 3. The reactive entry of translucent materials.
    if (desc.translucent && src.text.find("fs_reactive") != std::string::npos) {
        ReactiveEntryCheck r = reactive_entry_check(src.text);
        if (r.error) {
            out.error =
                ShaderBuildError{.kind = ShaderBuildError::Kind::Shader, .include = std::nullopt, .message = *r.error};
            return out;
        }
        m.has_reactive_entry = r.has_entry;
    }

    // 2, 4-6. Module, layout and pipelines.
    std::vector<gpu::ColorTargetState> targets;
    if (desc.translucent) {
        // Only color_formats[0] is used for translucent materials, so the list must not be empty.
        targets.push_back({.format = desc.color_formats[0], .blend = translucent_blend(desc.blend_mode)});
    } else {
        for (gpu::TextureFormat f : desc.color_formats) targets.push_back({.format = f});
    }
    // Two-sided materials cull nothing, so their ordinary pipeline serves mirrored views too.
    // Their reflection_pipeline stays null, which view_walk tests for.
    const bool two_sided = desc.translucent || desc.blend_mode == 1;
    // One validation scope spans the module, the layout and the pipelines, so an error in any of
    // them ends in the single Gpu error below.
    std::optional<std::string> err = scoped(device, [&](const gpu::Device& d) {
        gpu::ShaderModule module = d.create_shader_module({.label = desc.label, .code = src.text});
        std::vector<gpu::BindGroupLayout> groups = {layouts.per_frame, layouts.per_view, layouts.per_material,
                                                    layouts.per_draw};
        // Has to be appended last: after the four groups above it gets index 4, where the draw
        // code binds scene_inputs_bind_group.
        if (desc.reads_scene) groups.push_back(layouts.scene_inputs);
        m.layout = d.create_pipeline_layout({.label = desc.label + "_layout", .bind_group_layouts = groups});
        m.pipeline = d.create_render_pipeline(pipeline_descriptor(m, module, desc.label,
                                                                  two_sided ? gpu::CullMode::None : gpu::CullMode::Back,
                                                                  targets, !desc.translucent, "fs_main"));
        if (!two_sided) {
            // Mirroring reverses the winding of triangles on screen, so front-face culling here
            // keeps the faces that back-face culling keeps in the normal view.
            m.reflection_pipeline = d.create_render_pipeline(pipeline_descriptor(
                m, module, desc.label + "_reflection", gpu::CullMode::Front, targets, true, "fs_main"));
        }
    });
    if (err) {
        out.error = ShaderBuildError{.kind = ShaderBuildError::Kind::Gpu, .include = std::nullopt, .message = *err};
        return out;
    }

    // 7. What the lazy reactive-compatible build needs.
    if (desc.translucent) {
        // Raw source is resolved and spliced again later, while resolved text already carries the
        // VSM splice and must be used as it is.
        if (desc.source) {
            m.retained = CompiledMaterial::Retained::RawSource;
            m.retained_text = *desc.source;
        } else {
            m.retained = CompiledMaterial::Retained::ResolvedText;
            m.retained_text = src.text;
        }
    }
    m.state = CompiledMaterial::State::Built;
    out.material = std::move(m);
    return out;
}

// Builds the reactive pipeline of a translucent material on first need and returns how many
// pipelines it made, 1 or 0, which the caller adds to pipelines_built. An existing
// reactive_pipeline ends the call at once, so it can be made for each draw.
uint32_t custom_material_pipeline_create(CompiledMaterial& m, const gpu::Device& device) {
    if (m.reactive_pipeline || !m.translucent || m.state != CompiledMaterial::State::Built) return 0;
    std::string text = m.retained_text;
    if (m.retained == CompiledMaterial::Retained::RawSource) {
        MaterialFiles files = m.includes;
        // Registration clears m.includes, so the root file is put back, in a copy that leaves m as
        // it was.
        files.insert(files.begin(), {kUserMaterialRoot, m.retained_text});
        IncludeResult r = material_source_resolve(kUserMaterialRoot, files, m.local_shadows, m.vsm);
        if (!r.ok()) stop("custom material source was validated by its ordinary pipeline");
        text = std::move(r.text);
    }
    std::vector<gpu::ColorTargetState> targets = {
        {.format = m.color_formats[0], .blend = translucent_blend(m.blend_mode)}};
    if (m.has_reactive_entry) {
        // Accumulates coverage without passing 1: 0.5 over 0.5 gives 0.5 + 0.5 * 0.5 = 0.75.
        const gpu::BlendComponent c{gpu::BlendOperation::Add, gpu::BlendFactor::One, gpu::BlendFactor::OneMinusSrc};
        targets.push_back({.format = gpu::TextureFormat::R8Unorm,
                           .blend = gpu::BlendState{.color = c, .alpha = c},
                           .write_mask = gpu::ColorWrites::Red});
    } else {
        // The target stays in the list so that the pipeline fits the same pass as one with
        // fs_reactive; mask None leaves the stored coverage unchanged.
        targets.push_back({.format = gpu::TextureFormat::R8Unorm, .write_mask = gpu::ColorWrites::None});
    }
    const std::string label = m.label + "_reactive_compatible";
    gpu::ShaderModule module = device.create_shader_module({.label = label, .code = text});
    m.reactive_pipeline = device.create_render_pipeline(pipeline_descriptor(
        m, module, label, gpu::CullMode::None, targets, false, m.has_reactive_entry ? "fs_reactive" : "fs_main"));
    return 1;
}

}  // namespace alder
