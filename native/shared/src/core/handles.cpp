#include "engine/core/handles.hpp"

#include <cmath>

#include "base/numeric.hpp"

namespace alder {

std::optional<size_t> handle_decode(double handle, const std::vector<uint64_t>& generations) {
    if (!(handle > 0.0) || !std::isfinite(handle)) return std::nullopt;
    uint64_t bits = num::to_u64(handle);
    uint64_t i1 = bits & 0xFFFFFFFFull;
    uint64_t g = bits >> 32;
    if (i1 == 0 || i1 > generations.size()) return std::nullopt;
    if (generations[i1 - 1] != g) return std::nullopt;
    return static_cast<size_t>(i1 - 1);
}

double handle_table_insert_texture(HandleTable<TextureEntry>& table, TextureEntry entry) {
    return handle_table_insert(table, entry);
}

TextureEntry* handle_lookup_texture(HandleTable<TextureEntry>& table, double handle) {
    return handle_lookup(table, handle, [](const TextureEntry& e) { return e.occupied != 0; });
}

}  // namespace alder
