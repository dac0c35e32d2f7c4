/*
 * Turns the text of switches into booleans, numbers and tiers. The word and tier parsers trim
 * Unicode white space and lower-case ASCII, then compare whole words, so " ON " and "on" agree.
 * exact_one and unsigned_decimal skip that step and take the text as it stands. What an unknown
 * word means depends on the parser: off, on, no value or tier 0.
 */
#include "base/switch_grammar.hpp"

#include <limits>

namespace alder {

namespace {
// Length of the White_Space character at the start of s, or 0.
size_t space_len_front(std::string_view s) {
    if (s.empty()) return 0;
    // Bytes are compared as unsigned, since a plain char may be signed and 0xC2 would then be
    // negative.
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
        if (c == 0xE2 && b(1) == 0x80 &&
            ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
            return 3;                                             // U+2000..200A, 2028, 2029, 202F
        if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    }
    return 0;
}
// Length of the White_Space character ending s, or 0.
size_t space_len_back(std::string_view s) {
    // Tries the last one, two and three bytes and accepts a tail only when one white-space
    // character fills it. For "a" followed by C2 A0, the one-byte tail fails and the two-byte tail
    // matches.
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        std::string_view tail = s.substr(s.size() - n);
        if (space_len_front(tail) == n) return n;
    }
    return 0;
}
}  // namespace

std::string_view trim_white_space(std::string_view s) {
    while (size_t n = space_len_front(s)) s.remove_prefix(n);
    while (size_t n = space_len_back(s)) s.remove_suffix(n);
    return s;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {
std::string normal(std::string_view text) { return lower_ascii(trim_white_space(text)); }
}  // namespace

bool on_words(std::string_view text) {
    std::string t = normal(text);
    return t == "1" || t == "on" || t == "true" || t == "enabled";
}

bool off_words(std::string_view text) {
    std::string t = normal(text);
    // Negated, so blank text and unknown words count as on; on_words gives false for the same
    // input.
    return !(t == "0" || t == "off" || t == "false" || t == "disabled");
}

bool exact_one(std::string_view raw) { return raw == "1"; }

std::optional<bool> tri_state_words(std::string_view text) {
    std::string t = normal(text);
    // "enabled" and "disabled" are not accepted here and give no value, unlike in on_words and
    // off_words.
    if (t == "1" || t == "on" || t == "true") return true;
    if (t == "0" || t == "off" || t == "false") return false;
    return std::nullopt;
}

std::optional<uint64_t> unsigned_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v cannot wrap. With v at 1844674407370955161, a next digit
        // of 5 gives the largest u64, while 6 lowers the bound by one and is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

uint8_t parse_render_tier(std::string_view text) {
    const std::string w = lower_ascii(trim_white_space(text));
    if (w == "1" || w == "low" || w == "base" || w == "baseline") return 1;
    if (w == "2" || w == "mid" || w == "medium" || w == "modern") return 2;
    if (w == "3" || w == "high" || w == "highend" || w == "high-end" || w == "high_end") return 3;
    return 0;
}

uint8_t parse_material_tier(std::string_view text) {
    const std::string w = lower_ascii(trim_white_space(text));
    if (w == "1" || w == "c" || w == "tier-c") return 1;
    if (w == "2" || w == "b" || w == "tier-b") return 2;
    if (w == "3" || w == "a" || w == "tier-a") return 3;
    return 0;
}

}  // namespace alder
