// The path tracer's WGSL texts, embedded at build time from the .wgsl files beside this header.
#pragma once

#include <string_view>

namespace alder::pt_wgsl {
extern const std::string_view pt_skin;
extern const std::string_view pt_records;
extern const std::string_view pt_kernel;
extern const std::string_view pt_atrous;
extern const std::string_view pt_temporal_diagnostic;
extern const std::string_view pt_layered;
extern const std::string_view pt_layered_textures;
}  // namespace alder::pt_wgsl
