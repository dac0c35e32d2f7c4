// The virtual-geometry WGSL texts, embedded at build time from the .wgsl files beside this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace alder::vg_wgsl {
extern const std::string_view raw_page_abi;
extern const std::string_view raw_page_decode;
extern const std::string_view hierarchy_select;
extern const std::string_view draw_emission;
extern const std::string_view draw_prepare;
extern const std::string_view draw_indices;
extern const std::string_view draw_emit;
extern const std::string_view draw_bins;
extern const std::string_view virtual_raster;
extern const std::string_view hiz_reduce;
extern const std::string_view virtual_shade;
}  // namespace alder::vg_wgsl

namespace alder {
// The page-pool binding (`alder_virtual_page_pool`, read-only words) and the page readers and
// vertex decoders over it; goes after the raw-page ABI text.
std::string virtual_page_reader_wgsl(uint32_t group, uint32_t binding);
// The hierarchy selection module of follow-up pass `level` (the raw-page ABI, the level, the passes).
std::string virtual_selection_wgsl(uint32_t level);
}  // namespace alder
