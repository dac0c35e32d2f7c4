// Transparent GI: the GI shaders that can see through transmissive surfaces carry a switch
// constant; their transparent variants are the same text with the constant turned on.
#pragma once

#include <string>
#include <string_view>

#include "base/stop.hpp"

namespace alder {

inline constexpr std::string_view kTransparentGiOff = "const ALDER_TRANSPARENT_GI: bool = false;";
inline constexpr std::string_view kTransparentGiOn = "const ALDER_TRANSPARENT_GI: bool = true;";
// Logging target of the transparent-GI pipelines.
inline constexpr std::string_view kTransparentGiTarget = "alder_shared::renderer::transparent_gi";

// The text with its first switch constant turned on; a text without one is a program fault.
inline std::string transparent_gi_specialise(std::string_view text) {
    const size_t at = text.find(kTransparentGiOff);
    if (at == std::string_view::npos) stop("a transparent-GI shader has its ALDER_TRANSPARENT_GI constant");
    std::string out(text);
    out.replace(at, kTransparentGiOff.size(), kTransparentGiOn);
    return out;
}

}  // namespace alder
