// Generational slot pools. An identifier holds the slot number (index + 1; 0 is "none") in its low
// IndexBits and the slot's generation in the GenerationBits above them. A slot's generation moves on
// when it is released, so identifiers of its earlier lives stop resolving.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace alder {

template <uint32_t IndexBits, uint32_t GenerationBits>
struct SlotLayout {
    static_assert(IndexBits >= 1 && IndexBits <= 32, "slot numbers are at most 32 bits");
    static_assert(GenerationBits >= 1 && GenerationBits <= 32, "generations are at most 32 bits");
    static_assert(IndexBits + GenerationBits <= 64, "an identifier is at most 64 bits");

    static constexpr uint32_t kIndexBits = IndexBits;
    static constexpr uint64_t kNumberMask = (uint64_t(1) << IndexBits) - 1;
    static constexpr uint64_t kMaxIndex = kNumberMask - 1;  // its number must not wrap to 0
    static constexpr uint32_t kMaxGeneration = uint32_t((uint64_t(1) << GenerationBits) - 1);

    static constexpr uint64_t encode(uint64_t index, uint64_t generation) {
        return (generation << IndexBits) | ((index + 1) & kNumberMask);
    }
    static constexpr uint64_t number(uint64_t id) { return id & kNumberMask; }  // index + 1, 0 for none
    static constexpr uint64_t generation(uint64_t id) { return id >> IndexBits; }
};

template <typename T, typename Layout>
struct SlotPool {
    using layout = Layout;
    std::vector<T> slots;
    std::vector<uint32_t> generations;
    std::vector<uint32_t> free;  // released indices, the most recent last
};

// The index the next acquire takes: the most recently released slot, else a new one at the end.
template <typename T, typename L>
uint32_t slot_pool_next_index(const SlotPool<T, L>& pool) {
    return pool.free.empty() ? static_cast<uint32_t>(pool.slots.size()) : pool.free.back();
}

// Stores the value in the next slot and returns its index; none, leaving the pool as it was, when
// the slot's identifier cannot be encoded (index or generation beyond the layout).
template <typename T, typename L>
std::optional<uint32_t> slot_pool_acquire(SlotPool<T, L>& pool, T value) {
    const uint32_t index = slot_pool_next_index(pool);
    const bool reused = index < pool.slots.size();
    if (index > L::kMaxIndex || (reused && pool.generations[index] > L::kMaxGeneration)) return std::nullopt;
    if (reused) {
        pool.free.pop_back();
        pool.slots[index] = std::move(value);  // the old value is released here
    } else {
        pool.slots.push_back(std::move(value));
        pool.generations.push_back(0);
    }
    return index;
}

template <typename T, typename L>
uint64_t slot_pool_id(const SlotPool<T, L>& pool, uint32_t index) {
    return L::encode(index, pool.generations[index]);
}

// The index an identifier names when its generation is the slot's current one.
template <typename T, typename L>
std::optional<uint32_t> slot_pool_index(const SlotPool<T, L>& pool, uint64_t id) {
    const uint64_t number = L::number(id);
    if (number == 0 || number > pool.slots.size()) return std::nullopt;
    const uint32_t index = static_cast<uint32_t>(number - 1);
    if (pool.generations[index] != L::generation(id)) return std::nullopt;
    return index;
}

// Moves the slot's generation on (wrapping within the layout) and queues it for reuse. The value
// stays until the slot is taken again.
template <typename T, typename L>
void slot_pool_release(SlotPool<T, L>& pool, uint32_t index) {
    pool.generations[index] = pool.generations[index] >= L::kMaxGeneration ? 0 : pool.generations[index] + 1;
    pool.free.push_back(index);
}

}  // namespace alder
