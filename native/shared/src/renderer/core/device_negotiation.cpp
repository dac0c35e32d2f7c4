/*
 * Picks a graphics adapter, opens a device on it and builds the Renderer.
 * negotiate_renderer_device_for_window drives the order: back ends from the environment, instance
 * and optional surface, adapter, device plans, device request, surface configuration. A plan is a
 * set of features and limits to ask for; device_plans_build_with gives a preferred one and, unless
 * that is already minimal, a plain fallback, and request_device_with_plans tries them in that
 * order. The helpers report failure as a string, which the driver turns into a stop once the
 * surface exists.
 */
#include "engine/renderer/core/device_negotiation.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/os/os.hpp"
#include "base/stop.hpp"
#include "engine/core/switches.hpp"

namespace alder {

namespace {

constexpr uint32_t kMiB = 1024u * 1024u;

// "1" must match exactly and "true" in any letter case; nothing is trimmed, and an unset variable
// is false.
bool one_or_true(const std::optional<std::string>& v) { return v && (*v == "1" || lower_ascii(*v) == "true"); }

const char* tf(bool b) { return b ? "true" : "false"; }

// Names the requested back ends this platform lacks, then the GPU layer's own reason.
std::string no_adapter_reason(const gpu::Instance& instance, gpu::Backends requested, std::string error = {}) {
    // With no reason from the caller, an adapter is requested just to collect the error text; the
    // adapter itself is dropped.
    if (error.empty()) {
        auto future = instance.request_adapter({.power_preference = gpu::PowerPreference::HighPerformance}, &error);
        while (!future.ready()) std::this_thread::yield();
    }
    if (error.empty()) error = "no adapter offers the requested back ends";
    // Only a request that leaves out Vulkan blames the platform. A DX12-only request then reads
    // "no ... adapter on this platform", with the lower-level reason in brackets.
    if (!gpu::any(requested & gpu::Backends::Vulkan)) {
        std::string names;
        if (gpu::any(requested & gpu::Backends::Dx12)) names = std::string(gpu::backend_name(gpu::Backend::Dx12));
        return "no " + (names.empty() ? std::string("requested") : names) + " adapter on this platform (" + error + ")";
    }
    return error;
}

}  // namespace

// Unset, empty and "auto" select both back ends silently. An unknown word selects both as well,
// but fills the warning when the pointer is not null.
gpu::Backends parse_backend_value(const std::optional<std::string>& value, std::string* warning) {
    const std::string w = lower_ascii(trim_white_space(value.value_or("")));
    if (w == "dx12" || w == "d3d12") return gpu::Backends::Dx12;
    if (w == "vulkan") return gpu::Backends::Vulkan;
    if (!w.empty() && w != "auto" && warning) {
        *warning = "alder: unsupported ALDER_WGPU_BACKEND=" + w + "; using DX12 and Vulkan";
    }
    return gpu::Backends::Dx12 | gpu::Backends::Vulkan;
}

// Keeps the environment read and the printing out of parse_backend_value, which can then be called
// with plain values.
gpu::Backends parse_backend_env() {
    std::string warning;
    const gpu::Backends b = parse_backend_value(os::env_text("ALDER_WGPU_BACKEND"), &warning);
    if (!warning.empty()) std::fprintf(stderr, "%s\n", warning.c_str());
    return b;
}

// Cuts the adapter's report down to what render_tier_resolve takes. The values describe what the
// adapter offers, not what the device will be asked for.
TierCaps tier_caps_from(const gpu::Features& f, const gpu::Limits& l) {
    return TierCaps{
        .texture_binding_array = f.contains(gpu::Feature::TextureBindingArray),
        .non_uniform_indexing = f.contains(gpu::Feature::SampledTextureAndStorageBufferArrayNonUniformIndexing),
        .indirect_first_instance = f.contains(gpu::Feature::IndirectFirstInstance),
        .ray_query = f.contains(gpu::Feature::RayQuery),
        .max_binding_array_elements_per_shader_stage = l.max_binding_array_elements_per_shader_stage,
        .max_binding_array_sampler_elements_per_shader_stage = l.max_binding_array_sampler_elements_per_shader_stage,
        .max_texture_array_layers = l.max_texture_array_layers,
        .max_sampled_textures_per_shader_stage = l.max_sampled_textures_per_shader_stage,
        .max_samplers_per_shader_stage = l.max_samplers_per_shader_stage,
        .max_bind_groups = l.max_bind_groups,
        .max_color_attachments = l.max_color_attachments,
    };
}

// Returns the device requests in the order to try them, or an error text when the adapter fails
// the contract check. af and al are what the adapter offers, and forced is a tier word with 0 for
// none. A feature enters a plan only after a test against af. On success the list has one or two
// plans and is never empty.
std::variant<std::vector<DevicePlan>, std::string> device_plans_build_with(const gpu::Features& af,
                                                                           const gpu::Limits& al, bool hardware_gi,
                                                                           bool folded_mobile, uint8_t forced,
                                                                           bool visibility_buffer,
                                                                           bool visibility_shade) {
    // Filled by position, so the order here must follow the declaration of ContractLimits.
    const ContractLimits contract{al.max_bind_groups,
                                  al.max_color_attachments,
                                  al.max_sampled_textures_per_shader_stage,
                                  al.max_samplers_per_shader_stage,
                                  al.max_storage_buffers_per_shader_stage,
                                  al.max_uniform_buffer_binding_size};
    if (auto error = adapter_contract_check(contract, folded_mobile)) return *error;
    // Becomes the preferred plan's tier and later decides whether more sampled textures are
    // requested.
    const uint8_t effective = render_tier_resolve(tier_caps_from(af, al), forced).effective_tier;
    // Also compared in the minimal test below, so both uses must share this one value.
    const uint32_t base_storage = folded_mobile ? 4 : 8;

    gpu::Limits base;
    // These base limits serve both plans. Most are fixed numbers, so a device does not silently
    // gain room on a stronger adapter; the texture dimensions are copied from the adapter.
    base.max_texture_dimension_1d = al.max_texture_dimension_1d;
    base.max_texture_dimension_2d = al.max_texture_dimension_2d;
    base.max_texture_dimension_3d = al.max_texture_dimension_3d;
    base.max_texture_array_layers = 256;
    base.max_bind_groups = folded_mobile ? 4 : 5;
    base.max_bindings_per_bind_group = 1000;
    base.max_dynamic_uniform_buffers_per_pipeline_layout = 8;
    base.max_dynamic_storage_buffers_per_pipeline_layout = 4;
    base.max_sampled_textures_per_shader_stage = 19;
    base.max_samplers_per_shader_stage = 16;
    base.max_storage_buffers_per_shader_stage = base_storage;
    base.max_storage_textures_per_shader_stage = 4;
    base.max_uniform_buffers_per_shader_stage = 12;
    // Binding arrays stay at zero in the fallback; only the preferred plan raises these, together
    // with the matching features.
    base.max_binding_array_elements_per_shader_stage = 0;
    base.max_binding_array_acceleration_structure_elements_per_shader_stage = 0;
    base.max_binding_array_sampler_elements_per_shader_stage = 0;
    base.max_uniform_buffer_binding_size = 65536;
    // Held between 128 MiB and 1 GiB: an adapter offering 4 GiB is asked for 1 GiB, one offering
    // 512 MiB for exactly that.
    base.max_storage_buffer_binding_size =
        std::clamp<uint64_t>(al.max_storage_buffer_binding_size, 128ull * kMiB, 1024ull * kMiB);
    base.max_vertex_buffers = 8;
    // The same scheme with a floor of 256 MiB.
    base.max_buffer_size = std::clamp<uint64_t>(al.max_buffer_size, 256ull * kMiB, 1024ull * kMiB);
    base.max_vertex_attributes = 16;
    base.max_vertex_buffer_array_stride = 2048;
    base.max_inter_stage_shader_variables = 15;
    // Alignments are lower bounds, where a smaller number is the stronger demand, so the adapter's
    // own value is the strictest that can be asked for.
    base.min_uniform_buffer_offset_alignment = al.min_uniform_buffer_offset_alignment;
    base.min_storage_buffer_offset_alignment = al.min_storage_buffer_offset_alignment;
    base.max_color_attachments = 4;
    base.max_color_attachment_bytes_per_sample = 32;
    base.max_compute_workgroup_storage_size = 16352;
    base.max_compute_invocations_per_workgroup = 256;
    base.max_compute_workgroup_size_x = 256;
    base.max_compute_workgroup_size_y = 256;
    base.max_compute_workgroup_size_z = 64;
    base.max_compute_workgroups_per_dimension = 65535;
    base.max_immediate_size = 0;
    base.max_non_sampler_bindings = 1000000;
    base.max_task_workgroup_total_count = 0;
    base.max_task_workgroups_per_dimension = 0;
    base.max_mesh_output_layers = 0;
    base.max_mesh_multiview_view_count = 0;
    base.max_multiview_view_count = 0;
    // The acceleration-structure limits stay at zero unless ray queries are added further down.
    base.max_blas_primitive_count = 0;
    base.max_blas_geometry_count = 0;
    base.max_tlas_instance_count = 0;
    base.max_acceleration_structures_per_shader_stage = 0;

    // Starts as a copy of base with no features. Later changes go to this copy, so base is still
    // untouched when the fallback is built from it.
    DevicePlan preferred{base, {}, "alder_device_preferred", effective, false};
    gpu::Features& pf = preferred.required_features;
    // Requesting a feature the adapter lacks would fail the whole device request, so absent ones
    // are skipped.
    auto add_if = [&](gpu::Feature f) {
        if (af.contains(f)) pf.insert(f);
    };
    // A forced lower tier gets only texture compression and timestamps, so the device does not
    // carry the binding arrays and indirect drawing of the branch below.
    if (forced == kTierBaseline || forced == kTierModern) {
        add_if(gpu::Feature::TextureCompressionBc);
        add_if(gpu::Feature::TextureCompressionAstc);
        add_if(gpu::Feature::TimestampQuery);
    } else {
        // The two features are taken together or not at all, and the array limits rise only with
        // them.
        if (af.contains(gpu::Feature::TextureBindingArray) &&
            af.contains(gpu::Feature::SampledTextureAndStorageBufferArrayNonUniformIndexing)) {
            pf.insert(gpu::Feature::TextureBindingArray);
            pf.insert(gpu::Feature::SampledTextureAndStorageBufferArrayNonUniformIndexing);
            // Capped by the adapter: an offer of 1,000 elements gives 1,000, an offer of 500,000
            // gives 4,162.
            preferred.required_limits.max_binding_array_elements_per_shader_stage =
                std::min<uint32_t>(al.max_binding_array_elements_per_shader_stage, 4162);
            preferred.required_limits.max_binding_array_sampler_elements_per_shader_stage =
                std::min<uint32_t>(al.max_binding_array_sampler_elements_per_shader_stage, 65);
        }
        add_if(gpu::Feature::MultiDrawIndirect);
        add_if(gpu::Feature::MultiDrawIndirectCount);
        add_if(gpu::Feature::TextureCompressionBc);
        add_if(gpu::Feature::TextureCompressionAstc);
        add_if(gpu::Feature::TimestampQuery);
        add_if(gpu::Feature::IndirectFirstInstance);
        // Asked for only in a visibility-buffer mode; the storage-buffer step further down relies
        // on finding it in the set.
        if (visibility_buffer) add_if(gpu::Feature::ShaderPrimitiveIndex);
    }
    // Needs the adapter's support, the caller's consent and either no forced tier or the high-end
    // one.
    const bool ray_query =
        af.contains(gpu::Feature::RayQuery) && hardware_gi && (forced == 0 || forced == kTierHighEnd);
    if (ray_query) {
        pf.insert(gpu::Feature::RayQuery);
        // Passed on by request_with as experimental_features; it has to accompany the ray-query
        // feature.
        preferred.experimental = true;
        gpu::Limits& l = preferred.required_limits;
        // The path-tracing layout's nine plus the eight of the fullest layered group.
        l.max_storage_buffers_per_shader_stage = std::min<uint32_t>(al.max_storage_buffers_per_shader_stage, 17);
        // The structure sizes follow the adapter where it offers less: a software driver does.
        l.max_blas_primitive_count = std::min<uint32_t>(al.max_blas_primitive_count, 268435456);
        l.max_blas_geometry_count = std::min<uint32_t>(al.max_blas_geometry_count, 16777215);
        l.max_tlas_instance_count = std::min<uint32_t>(al.max_tlas_instance_count, 16777215);
        l.max_acceleration_structures_per_shader_stage = 16;
    }
    // Visibility shading reads five geometry buffers beside the scene's own in one fragment stage.
    if (visibility_shade && pf.contains(gpu::Feature::ShaderPrimitiveIndex) &&
        al.max_storage_buffers_per_shader_stage >= 9) {
        uint32_t& n = preferred.required_limits.max_storage_buffers_per_shader_stage;
        // Only ever raises the limit: 8 becomes 9, while 17 from the ray-query step stays 17. The
        // adapter test above keeps the 9 within what is offered.
        n = std::max<uint32_t>(n, 9);
    }
    // An adapter with 22 to 29 sampled textures is asked for its own number and one with more for
    // 30; below 22 the base 19 stays.
    if (effective == kTierHighEnd && (forced == 0 || forced == kTierHighEnd) &&
        al.max_sampled_textures_per_shader_stage >= 22) {
        preferred.required_limits.max_sampled_textures_per_shader_stage =
            std::min<uint32_t>(al.max_sampled_textures_per_shader_stage, 30);
    }

    const gpu::Limits& pl = preferred.required_limits;
    // True when the preferred plan still equals base. The ray-query sizes need no test of their
    // own, because that step also adds a feature and so leaves pf non-empty. A new step that
    // raises another limit without adding a feature must be added here.
    const bool minimal = pf.empty() && pl.max_binding_array_elements_per_shader_stage == 0 &&
                         pl.max_binding_array_sampler_elements_per_shader_stage == 0 &&
                         pl.max_storage_buffers_per_shader_stage == base_storage &&
                         pl.max_sampled_textures_per_shader_stage == 19;
    std::vector<DevicePlan> plans;
    plans.push_back(preferred);
    // A fallback equal to the preferred plan would only repeat a request that has just failed.
    if (!minimal) {
        // A forced baseline or modern tier is kept; otherwise, a forced high-end tier included,
        // the fallback counts as modern.
        const uint8_t fallback_tier = (forced == kTierBaseline || forced == kTierModern) ? forced : kTierModern;
        // Asks for no features at all, not even compression or timestamps, to give the request the
        // best chance.
        plans.push_back(DevicePlan{base, {}, "alder_device_fallback", fallback_tier, false});
    }
    return plans;
}

// Supplies the switches from their cached accessors. Shade sets both visibility flags; Validate
// and Debug set only the first.
std::variant<std::vector<DevicePlan>, std::string> device_plans_build(const gpu::Features& af, const gpu::Limits& al,
                                                                      bool hardware_gi, bool folded_mobile) {
    return device_plans_build_with(af, al, hardware_gi, folded_mobile, forced_render_tier().tier,
                                   visibility_buffer_mode() != VisibilityBufferMode::None,
                                   visibility_buffer_mode() == VisibilityBufferMode::Shade);
}

// Writes the outcome as one line of JSON with a fixed key order. The limits are those requested in
// the selected plan, not the adapter's maximums.
std::string negotiation_summary_json(const DeviceSelection& s) {
    const gpu::Limits& l = s.required_limits;
    std::string out = "{\"preferred_tier\":\"";
    out += render_tier_name(s.preferred_tier);
    out += "\",\"selected_tier\":\"";
    out += render_tier_name(s.selected_tier);
    out += "\",\"profile\":\"";
    out += s.folded_mobile ? "folded-mobile" : "native-full";
    // The label goes in unescaped, so plan labels must stay free of quotes and backslashes, as the
    // two built above are.
    out += "\",\"selected_request\":\"" + s.selected_label + "\",\"fallback_cause\":";
    // No quotes are added around json_string_escape's result, so it has to bring its own; null
    // stays bare.
    out += s.fallback_cause ? json_string_escape(*s.fallback_cause) : "null";
    out += ",\"required_features\":" + json_string_escape(s.required_features.to_string());
    out += ",\"required_limits\":{\"max_bind_groups\":" + std::to_string(l.max_bind_groups) +
           ",\"max_color_attachments\":" + std::to_string(l.max_color_attachments) +
           ",\"max_sampled_textures_per_shader_stage\":" + std::to_string(l.max_sampled_textures_per_shader_stage) +
           ",\"max_samplers_per_shader_stage\":" + std::to_string(l.max_samplers_per_shader_stage) +
           ",\"max_storage_buffers_per_shader_stage\":" + std::to_string(l.max_storage_buffers_per_shader_stage) +
           ",\"max_uniform_buffer_binding_size\":" + std::to_string(l.max_uniform_buffer_binding_size) +
           ",\"max_binding_array_elements_per_shader_stage\":" +
           std::to_string(l.max_binding_array_elements_per_shader_stage) +
           ",\"max_binding_array_sampler_elements_per_shader_stage\":" +
           std::to_string(l.max_binding_array_sampler_elements_per_shader_stage);
    // A plan with ray queries also shows the acceleration-structure sizes it asked for.
    if (s.required_features.contains(gpu::Feature::RayQuery)) {
        out += ",\"max_blas_primitive_count\":" + std::to_string(l.max_blas_primitive_count) +
               ",\"max_blas_geometry_count\":" + std::to_string(l.max_blas_geometry_count) +
               ",\"max_tlas_instance_count\":" + std::to_string(l.max_tlas_instance_count) +
               ",\"max_acceleration_structures_per_shader_stage\":" +
               std::to_string(l.max_acceleration_structures_per_shader_stage);
    }
    // Closes required_limits and then the outer object.
    out += "}}";
    return out;
}

// A veto: hardware GI is allowed unless the variable says "1" or "true".
bool hardware_gi_allowed() { return !one_or_true(os::env_text("ALDER_FORCE_SW_GI")); }

// The opt-in, off by default. ALDER_PT counts by being set at all, so even "0" turns it on, while
// ALDER_HW_GI needs "1" or "true".
bool hardware_gi_wanted(const std::vector<std::string>& args) {
    if (one_or_true(os::env_text("ALDER_HW_GI"))) return true;
    if (os::env_text("ALDER_PT")) return true;
    // Starts at 1 because the first argument is the program's name.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--pt") return true;
    }
    return false;
}

namespace {

// Blocks the calling thread, yielding until the request is settled.
gpu::RequestDeviceResult request_with(const gpu::Adapter& adapter, const DevicePlan& plan) {
    auto future = adapter.request_device({.label = plan.label,
                                          .required_features = plan.required_features,
                                          .required_limits = plan.required_limits,
                                          .experimental_features = plan.experimental});
    while (!future.ready()) std::this_thread::yield();
    // Moved out because the caller takes the device and queue from the result.
    return std::move(future.get());
}

}  // namespace

// Expects at least one plan, as device_plans_build_with provides, and looks at no more than the
// first two.
std::variant<DeviceSelection, std::string> request_device_with_plans(const gpu::Adapter& adapter,
                                                                     const std::vector<DevicePlan>& plans) {
    // Moves the device and queue out of res, so a result can be used for one selection only.
    auto selected = [&](const DevicePlan& plan, gpu::RequestDeviceResult& res, std::optional<std::string> cause) {
        DeviceSelection s;
        s.fallback_cause = std::move(cause);
        s.selected_label = plan.label;
        s.required_features = plan.required_features;
        s.required_limits = plan.required_limits;
        // Taken from the first plan even when the second one won, so the summary shows a drop in
        // tier.
        s.preferred_tier = plans.front().tier;
        s.selected_tier = plan.tier;
        s.device = std::move(res.device);
        s.queue = std::move(res.queue);
        return s;
    };
    auto first = request_with(adapter, plans[0]);
    if (first.ok()) return selected(plans[0], first, std::nullopt);
    if (plans.size() < 2) {
        return plans[0].label + " device request failed with no distinct fallback: " + first.error;
    }
    auto second = request_with(adapter, plans[1]);
    // The first error travels along as the cause, so the summary's fallback_cause is null exactly
    // when the preferred plan succeeded.
    if (second.ok()) return selected(plans[1], second, first.error);
    return plans[0].label + " device request failed: " + first.error + "; " + plans[1].label +
           " failed: " + second.error;
}

// For callers that cannot go on without a renderer: an error text becomes a stop.
Renderer negotiate_renderer_device(void* window, uint32_t logical_width, uint32_t logical_height, uint32_t pixel_width,
                                   uint32_t pixel_height) {
    auto r = negotiate_renderer_device_for_window(window, logical_width, logical_height, pixel_width, pixel_height);
    if (auto* error = std::get_if<std::string>(&r)) stop(*error);
    return std::move(std::get<Renderer>(r));
}

// Returns an error text only when the surface cannot be created; later failures stop the program.
// A null window gives a renderer without a surface.
std::variant<Renderer, std::string> negotiate_renderer_device_for_window(void* window, uint32_t logical_width,
                                                                         uint32_t logical_height, uint32_t pixel_width,
                                                                         uint32_t pixel_height) {
    // 1-2. Back ends, instance, surface.
    const gpu::Backends backends = parse_backend_env();
    gpu::Instance instance(gpu::InstanceDescriptor{.backends = backends});
    std::optional<gpu::Surface> surface;
    if (window) {
        std::string error;
        gpu::Surface s = instance.create_surface(window, &error);
        if (!s) {
            // A back-end set this platform cannot serve has no surface either: say why no adapter exists.
            if (instance.enumerate_adapters(backends).empty())
                return "No adapter found: " + no_adapter_reason(instance, backends);
            return "Failed to create surface: " + error;
        }
        surface = std::move(s);
    }

    // 3-4. Candidates with ray query.
    const bool gi_allowed = hardware_gi_allowed();
    // Stays empty unless an adapter in the loop passes every test.
    gpu::Adapter chosen;
    // The loop does not end at the first match, so the log lists every candidate.
    for (gpu::Adapter& a : instance.enumerate_adapters(backends)) {
        const gpu::AdapterInfo info = a.info();
        const bool rq = a.features().contains(gpu::Feature::RayQuery);
        // Without a window there is nothing to present to, so each adapter passes.
        const bool surf = surface ? a.is_surface_supported(*surface) : true;
        std::fprintf(stderr, "alder: candidate '%s' (%s), ray_query=%s, surface=%s\n", info.name.c_str(),
                     std::string(gpu::backend_name(info.backend)).c_str(), tf(rq), tf(surf));
        // The first match in enumeration order wins. Ray-query support is preferred even when
        // hardware GI was not asked for, because only the veto is tested here.
        if (!chosen && rq && surf && gi_allowed) chosen = a;
    }

    // 5. Otherwise the high-performance adapter.
    if (!chosen) {
        std::string error;
        // A null compatible_surface places no condition on the adapter. Otherwise the pointer
        // refers to the local surface, which outlives the wait below.
        auto future = instance.request_adapter({.power_preference = gpu::PowerPreference::HighPerformance,
                                                .force_fallback_adapter = false,
                                                .compatible_surface = surface ? &*surface : nullptr},
                                               &error);
        while (!future.ready()) std::this_thread::yield();
        chosen = future.get();
        if (!chosen) stop("No adapter found: " + no_adapter_reason(instance, backends, error));
    }

    // 6. The chosen adapter.
    const gpu::AdapterInfo info = chosen.info();
    // The plans are built from this adapter's own features and limits, so they must come from the
    // same adapter that is later asked for the device.
    const gpu::Features af = chosen.features();
    const gpu::Limits al = chosen.limits();
    const bool tex_arrays = af.contains(gpu::Feature::TextureBindingArray) &&
                            af.contains(gpu::Feature::SampledTextureAndStorageBufferArrayNonUniformIndexing);
    std::fprintf(stderr, "alder: adapter '%s' (%s), ray_query=%s, timestamps=%s, tex_arrays=%s\n", info.name.c_str(),
                 std::string(gpu::backend_name(info.backend)).c_str(), tf(af.contains(gpu::Feature::RayQuery)),
                 tf(af.contains(gpu::Feature::TimestampQuery)), tf(tex_arrays));

    // 7. Hardware GI opt-in.
    const bool want_hw = hardware_gi_wanted(os::command_line_args());
    // Without the opt-in, software GI is forced. With it, ALDER_FORCE_SW_GI still wins, so setting
    // both variables gives software GI.
    const bool force_sw_gi = want_hw ? !hardware_gi_allowed() : true;
    std::fprintf(stderr, "alder: hw-gi opt-in: want_hw=%s force_sw_gi=%s\n", tf(want_hw), tf(force_sw_gi));

    // 8-9. Plans and the device.
    auto plans = device_plans_build(af, al, !force_sw_gi, false);
    if (auto* error = std::get_if<std::string>(&plans)) stop("Failed to create renderer device: " + *error);
    auto result = request_device_with_plans(chosen, std::get<std::vector<DevicePlan>>(plans));
    if (auto* error = std::get_if<std::string>(&result)) stop("Failed to create renderer device: " + *error);
    DeviceSelection selection = std::move(std::get<DeviceSelection>(result));

    // 10. Summary.
    std::string summary = negotiation_summary_json(selection);
    // Printed before the text is moved into the renderer further down.
    std::fprintf(stderr, "alder: renderer device negotiation = %s\n", summary.c_str());

    // 11. Surface configuration.
    gpu::SurfaceConfiguration config;
    // CopySrc allows a presented image to be copied out as well as drawn to.
    config.usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc;
    // The surface is sized in physical pixels; the logical size goes separately to renderer_new.
    config.width = pixel_width;
    config.height = pixel_height;
    // The vertical-sync mode that every surface has to support, so the capabilities need no check
    // for it.
    config.present_mode = gpu::PresentMode::Fifo;
    config.desired_maximum_frame_latency = 2;
    if (surface) {
        const gpu::SurfaceCapabilities caps = surface->get_capabilities(chosen);
        // Checked first because front() on an empty list is undefined.
        if (caps.formats.empty() || caps.alpha_modes.empty()) {
            stop("Failed to configure surface: the adapter reports no surface format or alpha mode");
        }
        config.format = caps.formats.front();
        config.alpha_mode = caps.alpha_modes.front();
        // Must come after the device exists and before the surface is moved into the renderer.
        surface->configure(selection.device, config);
    } else {
        // Nothing is configured without a surface, but the renderer still takes its format and
        // size from config.
        config.format = gpu::TextureFormat::Rgba8Unorm;
    }

    // 12. The renderer.
    Renderer renderer =
        renderer_new(selection.device, selection.queue, std::move(surface), config, logical_width, logical_height);
    renderer_set_negotiation_summary(renderer, std::move(summary));
    return renderer;
}

}  // namespace alder
