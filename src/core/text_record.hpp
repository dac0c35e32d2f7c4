// Texts crossing the native boundary as StringHeader records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <alder/natives.h>

// Builds a StringHeader record (utf16_len, byte_len, capacity, refcount, flags, then the UTF-8
// bytes) for one native call. Short texts live inline, so most calls allocate nothing.
class TextRecord {
public:
    explicit TextRecord(std::string_view text);
    TextRecord(const TextRecord&) = delete;
    TextRecord& operator=(const TextRecord&) = delete;

    AlderText get() const { return data_; }

private:
    static constexpr std::size_t kInlineWords = 64;
    std::uint32_t inline_[kInlineWords];
    std::unique_ptr<std::uint32_t[]> heap_;
    const std::uint32_t* data_ = nullptr;
};

// UTF-16 code units of a UTF-8 text (one per character, two above U+FFFF).
std::uint32_t utf16Length(std::string_view text);

// Copies a string the engine returned and releases it; null gives the empty string.
std::string takeEngineString(AlderString s);
