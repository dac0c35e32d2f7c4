/*
 * Tests the check applied to string records that arrive from scripts, and the records the engine
 * builds itself. A record is five 32-bit header words followed by the payload bytes. Validation
 * yields the text, or an empty string when a header rule or the UTF-8 check fails, and reports
 * only the first such failure on stderr until the warning is reset. The last test feeds freshly
 * built records back through validation.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/core/string_header.hpp"

namespace {
using alder::string_header_validate;

// A record with the given header fields and payload bytes.
std::vector<uint32_t> record(uint32_t u16, uint32_t len, uint32_t cap, std::string_view payload) {
    // Five header words, the payload's whole words, and two more for the remainder and trailing
    // zeros. Eleven payload bytes need 31 bytes in all and get 9 words, or 36 bytes. Using
    // uint32_t elements also keeps the record 4-byte aligned.
    std::vector<uint32_t> mem(5 + payload.size() / 4 + 2, 0);
    uint32_t h[5] = {u16, len, cap, 1, 0};
    std::memcpy(mem.data(), h, sizeof h);
    std::memcpy(reinterpret_cast<char*>(mem.data()) + 20, payload.data(), payload.size());
    return mem;
}

TEST(StringHeader, ValidationTable) {
    struct Case {
        const char* name;
        uint32_t u16, len, cap;
        std::string_view payload;
        std::string_view expect;
    };
    // The rows pin utf16_len <= byte_len <= capacity: a UTF-8 byte never yields more than one
    // UTF-16 unit. 0x80000000 is negative when read as a signed capacity. The long rows put the
    // bad byte after a run of ASCII, behind the first eight bytes.
    const Case cases[] = {
        {"plain", 3, 3, 3, "abc", "abc"},
        {"capacity above length", 2, 2, 8, "hi", "hi"},
        {"capacity below length", 5, 5, 3, "hello", ""},
        {"negative capacity", 1, 1, 0x80000000u, "a", ""},
        {"utf16 above bytes", 4, 3, 3, "abc", ""},
        {"invalid utf-8", 2, 2, 2, "\xC3\x28", ""},
        {"surrogate encoded", 1, 3, 3, "\xED\xA0\x80", ""},
        {"overlong", 1, 2, 2, "\xC0\xAF", ""},
        {"multi-byte ok", 1, 2, 2, "\xC3\xA9", "\xC3\xA9"},
        {"empty", 0, 0, 0, "", ""},
        {"bad byte after a long ascii run", 11, 11, 11, "abcdefghi\xC3\x28", ""},
        {"truncated at the end", 9, 10, 10, "abcdefghi\xC3", ""},
        {"long mixed", 10, 11, 11, "abcdefghi\xC3\xA9", "abcdefghi\xC3\xA9"},
    };
    for (const Case& c : cases) {
        auto mem = record(c.u16, c.len, c.cap, c.payload);
        EXPECT_EQ(string_header_validate(mem.data()), c.expect) << c.name;
    }
    EXPECT_TRUE(string_header_validate(nullptr).empty());
    // Address 4095 is in the first page, normally unmapped, so it must be refused before any read.
    EXPECT_TRUE(string_header_validate(reinterpret_cast<const void*>(4095)).empty());
}

TEST(StringHeader, OneTimeWarning) {
    // The warning state is shared by the process, and the table test above may already have used
    // it up.
    alder::string_header_reset_warning();
    testing::internal::CaptureStderr();
    string_header_validate(reinterpret_cast<const void*>(4095));  // silent
    auto bad = record(5, 5, 3, "hello");
    string_header_validate(bad.data());
    auto bad2 = record(2, 2, 2, "\xFF\xFF");
    string_header_validate(bad2.data());
    std::string err = testing::internal::GetCapturedStderr();
    // Position 0 shows that the low address before it printed nothing. The match stops at "0x"
    // because the address differs between runs.
    EXPECT_EQ(err.find("alder: incoming script string failed ABI validation (header invariants violated: "
                       "utf16_len=5 byte_len=5 capacity=3 refcount=1 flags=0x0 at 0x"),
              0u)
        << err;
    EXPECT_NE(err.find("Returning empty strings instead of reading garbage; further occurrences are suppressed.\n"),
              std::string::npos);
    EXPECT_EQ(err.find("payload is not UTF-8"), std::string::npos);  // suppressed
    // Both halves of the message belong to a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

    alder::string_header_reset_warning();
    testing::internal::CaptureStderr();
    // This record's lengths agree, 2, 2 and 2, so only the payload check can reject it.
    string_header_validate(bad2.data());
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("(payload is not UTF-8)"), std::string::npos);
}

TEST(StringHeader, NewRecordLayout) {
    struct Case {
        std::string_view text;
        uint32_t u16;
    };
    // The second text is one character of four UTF-8 bytes that takes a surrogate pair, hence 2
    // units; the last is three bytes and 2 units.
    for (const Case& c : {Case{"abc", 3}, Case{"\xF0\x9F\x98\x80", 2}, Case{"", 0}, Case{"\xC3\xA9x", 2}}) {
        alder::StringHeader* h = alder::string_header_new(c.text);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 4, 0u);
        EXPECT_EQ(h->utf16_len, c.u16);
        EXPECT_EQ(h->byte_len, c.text.size());
        EXPECT_EQ(h->capacity, c.text.size());
        EXPECT_EQ(h->refcount, 1u);
        EXPECT_EQ(h->flags, 0u);
        // The payload starts at byte 20, and at least 16 zero bytes must follow it.
        const char* tail = reinterpret_cast<const char*>(h) + 20 + c.text.size();
        for (int i = 0; i < 16; ++i) EXPECT_EQ(tail[i], 0);
        EXPECT_EQ(string_header_validate(h), c.text);  // round trip
        alder::string_header_free(h);
    }
}
}  // namespace
