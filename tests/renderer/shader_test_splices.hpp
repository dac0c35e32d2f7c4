// A stand-in for the virtual-shadow splice that makes its edits at the same anchors, so the
// variants it produces can be compiled before the real splice exists.
#pragma once

#include <string>
#include <string_view>

namespace shader_test {

std::string test_virtual_shadow_splice(std::string_view text);

}  // namespace shader_test
