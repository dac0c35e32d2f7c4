/*
 * Turns handles held in doubles back into slot indices and instantiates the table functions for
 * textures. A texture lookup needs a decodable handle and an occupied entry.
 */
#include "engine/core/handles.hpp"

#include <cmath>

#include "base/numeric.hpp"

namespace alder {

std::optional<size_t> handle_decode(double handle, const std::vector<uint32_t>& generations) {
    // Written as a negated comparison so that NaN fails too.
    if (!(handle > 0.0) || !std::isfinite(handle)) return std::nullopt;
    const uint64_t bits = num::to_u64(handle);
    const uint64_t number = HandleLayout::number(bits);
    if (number == 0 || number > generations.size()) return std::nullopt;
    // A slot whose generation has moved on no longer matches older handles.
    if (generations[number - 1] != HandleLayout::generation(bits)) return std::nullopt;
    return static_cast<size_t>(number - 1);
}

double handle_table_insert_texture(HandleTable<TextureEntry>& table, TextureEntry entry) {
    return handle_table_insert(table, entry);
}

TextureEntry* handle_lookup_texture(HandleTable<TextureEntry>& table, double handle) {
    return handle_lookup(table, handle, [](const TextureEntry& e) { return e.occupied != 0; });
}

}  // namespace alder
