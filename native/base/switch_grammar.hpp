// Value grammars of the environment switches (variables beginning with ALDER_).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace alder {

std::string_view trim_white_space(std::string_view text);  // Unicode White_Space
std::string lower_ascii(std::string_view text);
bool on_words(std::string_view text);   // on for "1", "on", "true", "enabled"
bool off_words(std::string_view text);  // off for "0", "off", "false", "disabled"; else on
bool exact_one(std::string_view raw);   // on only for "1"
std::optional<bool> tri_state_words(std::string_view text);
std::optional<uint64_t> unsigned_decimal(std::string_view text);
// Tier words, white space trimmed and ASCII lower-cased; 0 for anything else.
uint8_t parse_render_tier(std::string_view text);    // 1 baseline, 2 modern, 3 high-end
uint8_t parse_material_tier(std::string_view text);  // 1 tier C, 2 tier B, 3 tier A

}  // namespace alder
