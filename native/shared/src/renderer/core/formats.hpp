// Size rules of the render targets.
#pragma once

#include <array>
#include <cstdint>

namespace alder {

struct Size2 {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Size2&) const = default;
};

float clamp_output_scale(float s);  // [0.25, 1]
float clamp_render_scale(float s);  // [0.15, 1]
// max(1, round-half-away(v * scale)) with saturation to u32.
uint32_t scaled_dimension(uint32_t v, float clamped_scale);

Size2 output_size(uint32_t physical_w, uint32_t physical_h, float output_scale);
Size2 render_size(Size2 output, float render_scale);
Size2 half_size(Size2 render);
Size2 quarter_size(Size2 render);
Size2 ssao_size(Size2 render);
Size2 taa_size(Size2 output, Size2 render, bool temporal_upscale, float render_scale);
Size2 probe_grid(Size2 render);
std::array<Size2, 4> glow_levels(Size2 render);
std::array<Size2, 5> hiz_levels(Size2 render);
uint64_t probe_header_bytes(Size2 grid, bool gi_mode_flag);

}  // namespace alder
