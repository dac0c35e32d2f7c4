/*
 * Packs text into the records that native calls take and unpacks the strings the engine returns.
 * Both directions rely on one layout, a 20-byte header of little-endian 32-bit fields with the
 * text bytes right behind it, so the header size and the byte length at offset 4 must stay in step
 * on both sides.
 */
#include "core/text_record.hpp"

#include <cstring>

namespace {

constexpr std::size_t kHeaderBytes = 20;

std::uint32_t readU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void writeU32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

std::uint32_t utf16Length(std::string_view text) {
    std::uint32_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        // A lead byte from F0 up starts a four-byte sequence, a surrogate pair in UTF-16: C3 A9
        // counts 1, F0 9F 98 80 counts 2.
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

TextRecord::TextRecord(std::string_view text) {
    // Texts beyond the record's 32-bit length field are cut (never happens for game texts).
    if (text.size() > 0x7FFFFFF0u) text = text.substr(0, 0x7FFFFFF0u);
    const std::size_t bytes = kHeaderBytes + text.size();
    // Rounds up to whole words: 5 text bytes make 25 bytes, so 7 words. Up to 236 text bytes fit
    // inline.
    const std::size_t words = (bytes + 3) / 4;
    std::uint32_t* words_ptr = inline_;
    if (words > kInlineWords) {
        heap_ = std::make_unique<std::uint32_t[]>(words);
        words_ptr = heap_.get();
    }
    auto* p = reinterpret_cast<unsigned char*>(words_ptr);
    const auto len = static_cast<std::uint32_t>(text.size());
    writeU32(p + 0, utf16Length(text));
    writeU32(p + 4, len);
    writeU32(p + 8, len);
    writeU32(p + 12, 1);
    writeU32(p + 16, 0);
    if (len > 0) std::memcpy(p + kHeaderBytes, text.data(), len);
    data_ = words_ptr;
}

std::string takeEngineString(AlderString s) {
    if (s == nullptr) return {};
    const auto* p = static_cast<const unsigned char*>(s);
    const std::uint32_t len = readU32(p + 4);
    // The copy must come before the free. Its length comes from the header, so zero bytes inside
    // the text survive.
    std::string out(reinterpret_cast<const char*>(p + kHeaderBytes), len);
    alder_free_string(s);
    return out;
}
