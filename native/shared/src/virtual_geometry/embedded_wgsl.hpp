// The virtual-geometry WGSL texts, embedded at build time from the .wgsl files beside this header.
#pragma once

#include <string_view>

namespace alder::vg_wgsl {
extern const std::string_view raw_page_abi;
}  // namespace alder::vg_wgsl
