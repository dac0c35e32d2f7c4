// Device negotiation: instance, surface, adapter, device plans, device, surface configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/mod.hpp"

namespace alder {

struct DevicePlan {
    gpu::Limits required_limits;
    gpu::Features required_features;
    std::string label;
    uint8_t tier = 0;
    bool experimental = false;  // on exactly when ray query is required
};

struct DeviceSelection {
    std::optional<std::string> fallback_cause;
    std::string selected_label;
    gpu::Features required_features;
    gpu::Limits required_limits;
    bool folded_mobile = false;
    uint8_t preferred_tier = 0;
    uint8_t selected_tier = 0;
    gpu::Device device;
    gpu::Queue queue;
};

// ALDER_WGPU_BACKEND: "vulkan", "dx12"/"d3d12", "auto"/empty; anything else both, with a line.
gpu::Backends parse_backend_env();
// The same rule on a given value (none: unset); `warning` receives the line, if any.
gpu::Backends parse_backend_value(const std::optional<std::string>& value, std::string* warning);

TierCaps tier_caps_from(const gpu::Features& features, const gpu::Limits& limits);

// The preferred plan and, when it asks for more than the minimum, the fallback plan; or the
// adapter-contract error text. Reads ALDER_FORCE_RENDER_TIER.
std::variant<std::vector<DevicePlan>, std::string> device_plans_build(const gpu::Features& adapter_features,
                                                                      const gpu::Limits& adapter_limits,
                                                                      bool hardware_gi, bool folded_mobile);
// Same with the forced tier given (0: none) and the visibility-buffer mode on or off.
std::variant<std::vector<DevicePlan>, std::string> device_plans_build_with(const gpu::Features& adapter_features,
                                                                           const gpu::Limits& adapter_limits,
                                                                           bool hardware_gi, bool folded_mobile,
                                                                           uint8_t forced_tier, bool visibility_buffer,
                                                                           bool visibility_shade = false);

std::string negotiation_summary_json(const DeviceSelection& selection);

// Hardware-GI switches: ALDER_FORCE_SW_GI, ALDER_HW_GI, ALDER_PT, "--pt".
bool hardware_gi_allowed();
bool hardware_gi_wanted(const std::vector<std::string>& args);

// Requests a device with the plans in order; the selection, or the stopping message.
std::variant<DeviceSelection, std::string> request_device_with_plans(const gpu::Adapter& adapter,
                                                                     const std::vector<DevicePlan>& plans);

// Negotiates a device for the window (an SDL window, or null for headless) and builds the
// renderer. Stops the program with a message on every failure.
Renderer negotiate_renderer_device(void* window, uint32_t logical_width, uint32_t logical_height, uint32_t pixel_width,
                                   uint32_t pixel_height);

// The same, but a window the GPU cannot draw into (no surface for it) is returned as the stopping
// message, for a caller that ends the program without a crash report; other failures still stop.
std::variant<Renderer, std::string> negotiate_renderer_device_for_window(void* window, uint32_t logical_width,
                                                                         uint32_t logical_height, uint32_t pixel_width,
                                                                         uint32_t pixel_height);

}  // namespace alder
