// GPU receiver marking: a compute pass counts, per directional page, the receiver boxes that
// touch it; the counts come back through one of two readback buffers a frame or more later. The
// first result is checked against the CPU demand of the same request, and any failure switches
// the path off for the rest of the run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/renderer/scene/queries.hpp"
#include "engine/renderer/shadows/virtual_shadows.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

inline constexpr uint64_t k_vsm_receiver_params_bytes = 496;
inline constexpr uint64_t k_vsm_receiver_coverage_bytes = 12288;
inline constexpr uint32_t k_vsm_receiver_min = 1024;
inline constexpr uint32_t k_vsm_receiver_max = 4096;

struct VsmReceiverBounds {
    float bmin[4] = {0, 0, 0, 0};
    float bmax[4] = {0, 0, 0, 0};
};
static_assert(sizeof(VsmReceiverBounds) == 32);

struct VsmGpuReceiverSlot {
    std::optional<std::vector<VirtualShadowPageKey>> oracle;
    gpu::Buffer readback;  // "vsm_gpu_receiver_readback"
    // 0 pending, 1 mapped, anything else failed; written by the mapping callback.
    std::shared_ptr<uint8_t> map_state = std::make_shared<uint8_t>(0);
    uint64_t request_key = 0;
    std::array<Mat4, 3> level_matrices{};
    uint64_t sequence = 0;
    bool pending = false;
};

struct VsmGpuReceiverResources {
    gpu::BindGroupLayout layout;
    gpu::ComputePipeline pipeline;
    gpu::Buffer bounds;    // "vsm_gpu_receiver_bounds"
    gpu::Buffer params;    // "vsm_gpu_receiver_params"
    gpu::Buffer coverage;  // "vsm_gpu_receiver_coverage"
    gpu::BindGroup bind_group;
    std::array<VsmGpuReceiverSlot, 2> slots;
};

struct VsmGpuReceiver {
    bool enabled = false;
    bool validated = false;
    std::vector<VsmReceiverBounds> staging;
    std::optional<VsmGpuReceiverResources> resources;
    uint64_t bounds_capacity = 0;
    bool map_requested = false;
    uint64_t map_slot = 0;
    uint64_t next_slot = 0;
    uint64_t sequence_counter = 1;
    uint64_t last_accepted = 0;
    uint32_t dispatches = 0;
    uint32_t readbacks = 0;
    uint32_t failures = 0;
};

struct VsmGpuReceiverPolled {
    std::vector<VirtualShadowPageKey> keys;
    std::array<Mat4, 3> level_matrices{};
    uint64_t sequence = 0;
    uint64_t request_key = 0;
};

// On only when the switch text is "1", "on", "true" or "enabled" (trimmed, any case) and the
// device limits reach what the marking pass needs.
VsmGpuReceiver vsm_gpu_receiver_new(const gpu::Limits& limits, std::optional<std::string_view> switch_text);

// The six unnormalised planes of level i (i above 2 stops the program).
Frustum receiver_level_frustum(const std::array<Mat4, 3>& levels, uint32_t i);

// Records one marking pass into `encoder`; false when nothing was recorded (receiver count
// outside 1,024..4,096, path off, a mapping not yet asked for, a validation or the same request
// in flight, both slots busy). The oracle is consumed in every case.
bool vsm_gpu_receiver_dispatch(VsmGpuReceiver& s, const gpu::Device& device, const gpu::Queue& queue,
                               gpu::CommandEncoder& encoder, const std::array<Mat4, 3>& levels,
                               std::span<const WorldBox> receivers, uint64_t request_key,
                               std::optional<std::vector<VirtualShadowPageKey>> oracle);
// After the frame that recorded a dispatch has been submitted: maps that dispatch's slot.
void vsm_gpu_receiver_request_readback(VsmGpuReceiver& s);
// The newest finished result not older than the last accepted one; none on a failure, which
// switches the path off for good.
std::optional<VsmGpuReceiverPolled> vsm_gpu_receiver_poll(VsmGpuReceiver& s, const gpu::Device& device);

// Log records of the path go to this sink when one is installed (none by default).
using VsmLogSink = std::function<void(int level, std::string_view target, std::string_view text)>;
void vsm_gpu_receiver_set_log_sink(VsmLogSink sink);
inline constexpr int k_vsm_log_error = 1;

// The selection's link and the GPU side meet here, once before and once after page selection.
void vsm_gpu_receiver_before_select(VsmGpuReceiver& s, VsmGpuReceiverLink& link, const gpu::Device& device);
void vsm_gpu_receiver_after_select(VsmGpuReceiver& s, VsmGpuReceiverLink& link, const gpu::Device& device,
                                   const gpu::Queue& queue, gpu::CommandEncoder& encoder);

// The WGSL of the marking pass.
std::string_view vsm_gpu_receiver_shader_text();

}  // namespace alder
