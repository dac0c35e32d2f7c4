/*
 * Creates, checks and reads string records made of a StringHeader followed directly by UTF-8
 * bytes. string_header_validate is the checking path for incoming records and yields an empty view
 * on failure, while string_header_new builds records that satisfy the same length rules. Returned
 * views borrow the record's memory, so the record must outlive them.
 */
#include "engine/core/string_header.hpp"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os/os.hpp"

namespace alder {
namespace {
std::atomic<bool> g_rejection_reported{false};

void report_rejection(const char* reason) {
    // The atomic exchange lets exactly one caller print, even when several threads reject strings
    // at once.
    if (g_rejection_reported.exchange(true)) return;
    std::fprintf(stderr,
                 "alder: incoming script string failed ABI validation (%s). This usually means the "
                 "script runtime's StringHeader layout changed \xE2\x80\x94 see "
                 "native/shared/src/string_header for the upgrade protocol. Returning empty strings "
                 "instead of reading garbage; further occurrences are suppressed.\n",
                 reason);
}
}  // namespace

std::string_view string_header_validate(const void* record) {
    // Null and other addresses up to 4095 are turned away before anything is read.
    if (reinterpret_cast<uintptr_t>(record) <= 4095) return {};
    StringHeader h;
    std::memcpy(&h, record, sizeof h);
    // Valid UTF-8 never has fewer bytes than UTF-16 units, so the lengths must satisfy utf16_len
    // <= byte_len <= capacity, with capacity below 2^31. This comes before the payload scan
    // because byte_len sets how far that reads.
    if (static_cast<int32_t>(h.capacity) < 0 || h.capacity < h.byte_len || h.byte_len < h.utf16_len) {
        char reason[256];
        std::snprintf(reason, sizeof reason,
                      "header invariants violated: utf16_len=%" PRIu32 " byte_len=%" PRIu32 " capacity=%" PRIu32
                      " refcount=%" PRIu32 " flags=0x%" PRIx32 " at %p",
                      h.utf16_len, h.byte_len, h.capacity, h.refcount, h.flags, record);
        report_rejection(reason);
        return {};
    }
    const char* payload = static_cast<const char*>(record) + sizeof(StringHeader);
    if (!os::valid_utf8(payload, h.byte_len)) {
        report_rejection("payload is not UTF-8");
        return {};
    }
    return {payload, h.byte_len};
}

uint32_t utf16_length(std::string_view s) {
    uint32_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        // A four-byte sequence needs a surrogate pair and counts 2; shorter ones count 1.
        n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

StringHeader* string_header_new(std::string_view bytes) {
    // Keeps the capacity below the sign bit that string_header_validate tests.
    if (bytes.size() > 0x7FFFFFFFu - 64) return nullptr;
    // Rounds up to a multiple of four: 5 bytes need 41, so 44 are allocated.
    size_t total = (bytes.size() + 36 + 3) & ~size_t{3};
    void* mem = std::malloc(total);
    if (!mem) return nullptr;
    std::memset(mem, 0, total);
    auto* h = static_cast<StringHeader*>(mem);
    h->utf16_len = utf16_length(bytes);
    h->byte_len = static_cast<uint32_t>(bytes.size());
    h->capacity = h->byte_len;
    h->refcount = 1;
    h->flags = 0;
    if (!bytes.empty()) std::memcpy(static_cast<char*>(mem) + sizeof(StringHeader), bytes.data(), bytes.size());
    return h;
}

void string_header_free(void* record) { std::free(record); }

std::string_view string_header_payload(const StringHeader* record) {
    if (!record) return {};
    return {reinterpret_cast<const char*>(record) + sizeof(StringHeader), record->byte_len};
}

void string_header_reset_warning() { g_rejection_reported.store(false); }

}  // namespace alder
