// Generic handle tables with generational handles carried as doubles.
// Handle bits 0..31 hold the slot index + 1, bits 32..63 the slot's generation; 0 is "none".
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/slot_pool.hpp"
#include "base/stop.hpp"

namespace alder {

// Engine handles: 32 bits of slot number, 32 of generation.
using HandleLayout = SlotLayout<32, 32>;
template <typename T>
using HandleTable = SlotPool<T, HandleLayout>;

inline uint64_t handle_make(uint64_t index, uint64_t generation) { return HandleLayout::encode(index, generation); }

// Steps shared by every lookup: a finite positive value, an index in range and a matching
// generation. Returns the slot index.
std::optional<size_t> handle_decode(double handle, const std::vector<uint32_t>& generations);

// Stores the value (reusing the most recently freed slot) and returns its handle as a double.
template <typename T>
double handle_table_insert(HandleTable<T>& table, T value) {
    std::optional<uint32_t> i = slot_pool_acquire(table, std::move(value));
    if (!i) stop("handle table must have an encodable slot");
    return static_cast<double>(slot_pool_id(table, *i));
}

// The live slot a handle names, or null. `live` tells whether a stored value is in use.
template <typename T, typename Live>
T* handle_lookup(HandleTable<T>& table, double handle, Live live) {
    std::optional<size_t> i = handle_decode(handle, table.generations);
    if (!i || *i >= table.slots.size()) return nullptr;
    T& slot = table.slots[*i];
    return live(slot) ? &slot : nullptr;
}

template <typename T>
T* handle_lookup(HandleTable<T>& table, double handle) {
    return handle_lookup(table, handle, [](const T&) { return true; });
}

// Texture entries of the engine's texture table.
struct TextureEntry {
    uint32_t occupied = 0;    // 1 for a live entry
    uint32_t texture_id = 0;  // index of the registered texture in the texture store
    uint32_t width = 0;
    uint32_t height = 0;
};

double handle_table_insert_texture(HandleTable<TextureEntry>& table, TextureEntry entry);
TextureEntry* handle_lookup_texture(HandleTable<TextureEntry>& table, double handle);

}  // namespace alder
