// The user's language as a two-letter code packed into a number (first * 256 + second).
#pragma once

#include <optional>
#include <string_view>

namespace alder {

inline constexpr double kLanguageEnglish = 25966.0;  // "en"

double language_code_from_locale(std::optional<std::string_view> locale_name);
// From the system's locale.
double language_code();

}  // namespace alder
