/*
 * Builds WGSL source at run time by joining embedded shader chunks with a few generated
 * declarations.
 */
#include <string>

#include "engine/virtual_geometry/embedded_wgsl.hpp"

namespace alder {

std::string virtual_page_reader_wgsl(uint32_t group, uint32_t binding) {
    return "@group(" + std::to_string(group) + ") @binding(" + std::to_string(binding) +
           ") var<storage, read> alder_virtual_page_pool: array<u32>;\n" + std::string(vg_wgsl::raw_page_decode);
}

std::string virtual_selection_wgsl(uint32_t level) {
    // The constant goes between the two chunks; level 3 gives "const FOLLOW_LEVEL: u32 = 3u;".
    return std::string(vg_wgsl::raw_page_abi) + "const FOLLOW_LEVEL: u32 = " + std::to_string(level) + "u;\n" +
           std::string(vg_wgsl::hierarchy_select);
}

}  // namespace alder
