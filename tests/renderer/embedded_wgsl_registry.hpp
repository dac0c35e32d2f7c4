// Every WGSL text the build embeds (alder_embed_wgsl), listed by the build itself.
#pragma once

#include <span>
#include <string_view>

namespace shader_test {

struct EmbeddedWgsl {
    std::string_view name;  // qualified C++ name, e.g. "alder::draw2d_wgsl::shader_2d"
    std::string_view file;  // from the tree's root
    std::string_view text;
};
std::span<const EmbeddedWgsl> embedded_wgsl_texts();

}  // namespace shader_test
