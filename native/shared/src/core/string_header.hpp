// The runtime string record exchanged with the game layer.
//
// Layout of the record body (little-endian): u32 utf16_len, u32 byte_len, u32 capacity,
// u32 refcount, u32 flags, then byte_len bytes of UTF-8 (not zero-terminated).
//
// Upgrade protocol: when the game runtime changes this layout, change StringHeader, the offsets
// below and string_header_new together, and keep the validation order (small pointers, header
// invariants, UTF-8) so that a mismatched runtime reads as empty strings instead of garbage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace alder {

struct StringHeader {
    uint32_t utf16_len;
    uint32_t byte_len;
    uint32_t capacity;
    uint32_t refcount;
    uint32_t flags;
};
static_assert(sizeof(StringHeader) == 20);

// A text view valid for the duration of the native call; an unusable string gives the empty text.
// The first rejection in the process prints one line to standard error.
std::string_view string_header_validate(const void* record);

// A new record holding a copy of the bytes (refcount 1, flags 0, 16 zero bytes after the payload),
// or null when the allocation fails. Release it with string_header_free.
StringHeader* string_header_new(std::string_view bytes);
void string_header_free(void* record);

// Payload of a record made by string_header_new.
std::string_view string_header_payload(const StringHeader* record);

// UTF-16 code units of valid UTF-8 text.
uint32_t utf16_length(std::string_view utf8);

// Test hook: allows the one-time rejection line again.
void string_header_reset_warning();

}  // namespace alder
