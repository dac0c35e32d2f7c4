// Stand-ins for the shadow work's splices that make the same edits at the same anchors, so the
// variants they produce can be compiled before the real splices exist.
#pragma once

#include <string>
#include <string_view>

namespace shader_test {

std::string test_virtual_shadow_splice(std::string_view text);
std::string test_local_light_shadow_splice(std::string_view text);

}  // namespace shader_test
