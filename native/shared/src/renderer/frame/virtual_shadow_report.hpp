// The virtual-shadow report of a quality capture: what the page cache, the clip levels and the
// local lights did in the captured frame, as one line of JSON.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/renderer/shadows/virtual_shadows.hpp"

namespace alder {

struct ShadowResources;

struct VsmReportSlot {
    uint16_t state = 0;  // 1 resident
    uint16_t owner = 0;
    uint8_t dirty = 0;
    uint8_t level = 0;
};

struct VsmReportLight {
    uint16_t index = 0;
    bool spot = false;
};

// A face's page: valid = a non-zero table entry; present = a page is assigned; dirty.
struct VsmReportFace {
    bool valid = false, present = false, dirty = false;
};

struct VsmReportInputs {
    bool requested = false, eligible = false, enabled = false, active = false;
    std::string selection_reason;
    std::string marking_backend;
    VsmPoolStats stats;
    uint16_t capacity = 0, resident = 0, dirty = 0;
    std::vector<VsmReportSlot> slots;
    uint64_t overlay_pages = 0, overlay_rendered = 0, overlay_draws = 0, deferred = 0, cutout_draws = 0,
             skinned_draws = 0, pending = 0, budget = 0, demand_count = 0, receiver_count = 0;
    bool whole_frame_fallback = false, receivers_available = false;
    std::vector<LocalVsmLightStats> light_costs = std::vector<LocalVsmLightStats>(256);
    std::vector<VsmReportLight> submitted, admitted;
    VsmLocalLightCounts light_counts;
    bool has_receiver = false, receiver_enabled = false, receiver_validated = false, receiver_buffers = false;
    uint32_t dispatches = 0, completions = 0, validation_failures = 0;
    std::array<bool, 2> in_flight{};
    uint64_t bounds_capacity = 0;
    // Faces of the submitted lights by local-light index (six each; a spot light uses face 0).
    std::vector<std::array<VsmReportFace, 6>> faces = std::vector<std::array<VsmReportFace, 6>>(256);
};

VsmReportInputs virtual_shadow_report_inputs(const ShadowResources& s);
std::string virtual_shadow_report_json(const VsmReportInputs& in);

}  // namespace alder
