/*
 * Packs the first two letters of the system locale name into a number, ignoring case and whatever
 * follows them. A missing, short or non-letter name gives English.
 */
#include "engine/core/language.hpp"

#include "platform/os/os.hpp"

namespace alder {

double language_code_from_locale(std::optional<std::string_view> name) {
    if (!name || name->size() < 2) return kLanguageEnglish;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    char a = (*name)[0], b = (*name)[1];
    if (!letter(a) || !letter(b)) return kLanguageEnglish;
    // "de-DE" gives 100 * 256 + 101 = 25701.
    return static_cast<double>(lower(a)) * 256.0 + static_cast<double>(lower(b));
}

double language_code() {
    std::optional<std::string> name = os::user_locale_name();
    return language_code_from_locale(name ? std::optional<std::string_view>(*name) : std::nullopt);
}

}  // namespace alder
