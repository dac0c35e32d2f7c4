// Device memory: block lists per memory type and kind, each block a free-range allocator.
#include "platform/gpu/memory.hpp"

#include <algorithm>

namespace gpu::detail {

namespace {

// Typed as VkDeviceSize so that products such as 64 * kMiB are worked out in 64 bits.
constexpr VkDeviceSize kMiB = VkDeviceSize(1) << 20;
constexpr VkDeviceSize kLargestBlock = 64 * kMiB;
constexpr VkMemoryPropertyFlags kMappable = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// Rounds up by division, so the step need not be a power of two, but it must not be zero:
// align_up(300, 256) is 555 / 256 * 256 = 512, and a value already on a multiple stays put.
VkDeviceSize align_up(VkDeviceSize v, VkDeviceSize a) { return (v + a - 1) / a * a; }

}  // namespace

// Both maps describe the same set of free ranges, so they change together here and in remove_free.
// Merging is left to give; this only records the range.
void MemoryBlock::add_free(VkDeviceSize offset, VkDeviceSize bytes) {
    by_offset.emplace(offset, bytes);
    by_size.emplace(bytes, offset);
}

void MemoryBlock::remove_free(std::map<VkDeviceSize, VkDeviceSize>::iterator it) {
    // Several free ranges can have the same size, so the entry to erase is the one whose offset
    // matches too. Erasing just any of that size would leave the two maps disagreeing.
    auto [first, last] = by_size.equal_range(it->second);
    for (auto s = first; s != last; ++s)
        if (s->second == it->first) {
            by_size.erase(s);
            break;
        }
    // Erased last, because the search above still reads the size and offset through the iterator.
    by_offset.erase(it);
}

// Walks the free ranges from the smallest that could hold the bytes upwards, since alignment
// padding can rule out a range that is large enough on paper. For 50 bytes at alignment 256, a
// free range 100..600 yields offset 256 and leaves 100..256 and 306..600 free.
bool MemoryBlock::take(VkDeviceSize bytes, VkDeviceSize alignment, VkDeviceSize* offset) {
    for (auto s = by_size.lower_bound(bytes); s != by_size.end(); ++s) {
        // Copied out by value, because remove_free erases the entry the loop iterator points to;
        // the method returns without touching that iterator again.
        const VkDeviceSize start = s->second, end = s->second + s->first;
        const VkDeviceSize at = align_up(start, alignment);
        if (at + bytes > end) continue;
        remove_free(by_offset.find(start));
        if (at > start) add_free(start, at - start);
        if (at + bytes < end) add_free(at + bytes, end - at - bytes);
        *offset = at;
        ++live;
        return true;
    }
    return false;
}

// The caller must pass the offset and size that take handed out. With 0..64 and 128..192 free,
// giving back 64 bytes at 64 joins all three into 0..192. Since each return merges at once, two
// free ranges never touch.
void MemoryBlock::give(VkDeviceSize offset, VkDeviceSize bytes) {
    // The first free range behind the returned one. It stays usable after the merge with the
    // previous range, since erasing from a std::map invalidates only the erased element's
    // iterator.
    auto next = by_offset.lower_bound(offset);
    if (next != by_offset.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            offset = prev->first;
            bytes += prev->second;
            remove_free(prev);
        }
    }
    if (next != by_offset.end() && offset + bytes == next->first) {
        bytes += next->second;
        remove_free(next);
    }
    add_free(offset, bytes);
    --live;
}

// The frees go through device_, so the device must still exist here if blocks remain. After an
// earlier release_all the lists are empty and this frees nothing.
MemoryAllocator::~MemoryAllocator() { release_all(); }

void MemoryAllocator::init(VkDevice device, const VkPhysicalDeviceMemoryProperties& props,
                           const VkPhysicalDeviceLimits& limits, VkDeviceSize max_allocation_size) {
    device_ = device;
    props_ = props;
    // At least 1, because both values end up as divisors in align_up.
    non_coherent_atom_ = std::max<VkDeviceSize>(1, limits.nonCoherentAtomSize);
    map_alignment_ = std::max<VkDeviceSize>(1, limits.minMemoryMapAlignment);
    max_allocation_count_ = std::max(1u, limits.maxMemoryAllocationCount);
    // Zero means no limit was given and keeps the current one, which starts as the largest
    // VkDeviceSize.
    if (max_allocation_size) max_allocation_size_ = max_allocation_size;
    pools_.clear();
    // One list for each pair of memory type and kind, indexed type * kMemoryKinds + kind: type 2
    // with AddressedBuffer (1) is list 7.
    pools_.resize(size_t(props.memoryTypeCount) * kMemoryKinds);
    heap_used_.assign(props.memoryHeapCount, 0);
}

void MemoryAllocator::set_max_allocation_count(uint32_t count) {
    std::lock_guard<std::mutex> lock(mu_);
    max_allocation_count_ = count;
}

void MemoryAllocator::set_block_size(VkDeviceSize bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    block_size_override_ = bytes;
    // Forgets how far each list had grown, so the next block starts again from an eighth of the
    // new largest size.
    for (Pool& p : pools_) p.next_block_size = 0;
}

MemoryStats MemoryAllocator::stats() const {
    // One lock over all four counters, so the numbers belong to the same moment.
    std::lock_guard<std::mutex> lock(mu_);
    return {allocation_count_, block_count_, range_count_, allocated_bytes_};
}

// Returns the lowest index that the resource allows and that has the wanted properties, or -1.
// Host requests prefer cached memory and fall back to plain mappable memory; others prefer
// device-local memory and then take whatever the resource allows, as find(0) asks for no property.
int32_t MemoryAllocator::pick_type(const MemoryRequest& r) const {
    auto find = [&](VkMemoryPropertyFlags want) {
        for (uint32_t i = 0; i < props_.memoryTypeCount; ++i)
            if ((r.req.memoryTypeBits & (1u << i)) && (props_.memoryTypes[i].propertyFlags & want) == want)
                return int32_t(i);
        return int32_t(-1);
    };
    if (r.host) {
        const int32_t t = find(kMappable | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
        return t >= 0 ? t : find(kMappable);
    }
    const int32_t t = find(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    return t >= 0 ? t : find(0);
}

// Asks about the type, not the request: a device-local type may be mappable as well, and then its
// blocks are mapped and its ranges padded like host ones.
bool MemoryAllocator::mappable(uint32_t type) const {
    return (props_.memoryTypes[type].propertyFlags & kMappable) == kMappable;
}

// A quarter of the heap for small heaps, else the largest block.
VkDeviceSize MemoryAllocator::largest_block(uint32_t type) const {
    if (block_size_override_) return block_size_override_;
    const VkDeviceSize heap = props_.memoryHeaps[props_.memoryTypes[type].heapIndex].size;
    // A heap of 100 MiB gives 25 MiB, one of 1 GiB is capped at 64 MiB, and one of 2 MiB still
    // gets 1 MiB.
    return std::clamp(align_up(heap / 4, kMiB), kMiB, kLargestBlock);
}

// Makes one driver allocation, maps it when its type allows and counts it. The caller holds mu_.
// The limits are tested before the driver is asked, and the counters change only once everything
// has succeeded, so a failure leaves them as they were.
VkResult MemoryAllocator::allocate_memory(uint32_t type, VkDeviceSize size, const MemoryRequest& r, bool own,
                                          VkDeviceMemory* memory, uint8_t** mapped, std::string* why) {
    const uint32_t heap = props_.memoryTypes[type].heapIndex;
    auto refuse = [&](VkResult code, std::string reason) {
        if (why) *why = std::move(reason);
        return code;
    };
    if (allocation_count_ >= max_allocation_count_)
        return refuse(VK_ERROR_TOO_MANY_OBJECTS, "the device's limit of " + std::to_string(max_allocation_count_) +
                                                     " memory allocations is reached");
    if (size > max_allocation_size_)
        return refuse(VK_ERROR_OUT_OF_DEVICE_MEMORY, std::to_string(size) + " bytes exceed the device's largest allocation of " +
                                                         std::to_string(max_allocation_size_) + " bytes");
    // The min keeps the unsigned subtraction from wrapping should more be counted against the heap
    // than its size.
    if (size > props_.memoryHeaps[heap].size - std::min(heap_used_[heap], props_.memoryHeaps[heap].size))
        return refuse(VK_ERROR_OUT_OF_DEVICE_MEMORY, "the memory heap of " + std::to_string(props_.memoryHeaps[heap].size) +
                                                         " bytes has no room for " + std::to_string(size) + " more");
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = size;
    ai.memoryTypeIndex = type;
    VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
    dedicated.buffer = r.dedicated_buffer;
    dedicated.image = r.dedicated_image;
    // Points at the pNext to fill next, so the optional structures chain in any combination.
    const void** next = &ai.pNext;
    if (r.kind == MemoryKind::AddressedBuffer) {
        *next = &flags;
        next = &flags.pNext;
    }
    // Only an allocation of its own may name a resource; a block serves many.
    if (own && (r.dedicated_buffer || r.dedicated_image)) *next = &dedicated;
    const VkResult res = vkAllocateMemory(device_, &ai, nullptr, memory);
    if (res != VK_SUCCESS) {
        *memory = VK_NULL_HANDLE;
        return refuse(res, "the driver refused " + std::to_string(size) + " bytes");
    }
    *mapped = nullptr;
    if (mappable(type)) {
        void* p = nullptr;
        if (vkMapMemory(device_, *memory, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS || !p) {
            // The allocation is not counted yet, so it is given back directly and not through
            // free_memory, which would lower the counters.
            vkFreeMemory(device_, *memory, nullptr);
            *memory = VK_NULL_HANDLE;
            return refuse(VK_ERROR_MEMORY_MAP_FAILED, "the driver could not map " + std::to_string(size) + " bytes");
        }
        *mapped = static_cast<uint8_t*>(p);
    }
    ++allocation_count_;
    heap_used_[heap] += size;
    allocated_bytes_ += size;
    return VK_SUCCESS;
}

// Undoes allocate_memory, so type and size must be the ones used there or the heap's count drifts.
// The caller holds mu_.
void MemoryAllocator::free_memory(uint32_t type, VkDeviceSize size, VkDeviceMemory memory, bool mapped) {
    if (mapped) vkUnmapMemory(device_, memory);
    vkFreeMemory(device_, memory, nullptr);
    --allocation_count_;
    heap_used_[props_.memoryTypes[type].heapIndex] -= size;
    allocated_bytes_ -= size;
}

VkResult MemoryAllocator::allocate(const MemoryRequest& r, MemoryRange* out, std::string* why) {
    std::lock_guard<std::mutex> lock(mu_);
    *out = MemoryRange{};
    const int32_t found = pick_type(r);
    if (found < 0) {
        if (why) *why = "no memory type suits the resource";
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    const uint32_t type = uint32_t(found);
    VkDeviceSize alignment = std::max<VkDeviceSize>(1, r.req.alignment);
    VkDeviceSize size = std::max<VkDeviceSize>(1, r.req.size);
    if (mappable(type)) {
        // Ranges never share a non-coherent atom, and mapped addresses keep the map alignment.
        alignment = std::max({alignment, non_coherent_atom_, map_alignment_});
        size = align_up(size, non_coherent_atom_);
    }
    const VkDeviceSize largest = largest_block(type);
    out->type = type;
    out->size = size;
    // With a largest block of 64 MiB, anything above 32 MiB gets its own allocation. Its range
    // keeps a null block, which is how free tells the two apart.
    if (r.dedicated_buffer || r.dedicated_image || size > largest / 2) {
        VkResult res = allocate_memory(type, size, r, true, &out->memory, &out->host, why);
        if (res != VK_SUCCESS) *out = MemoryRange{};
        return res;
    }
    const uint32_t pool_index = type * kMemoryKinds + uint32_t(r.kind);
    Pool& pool = pools_[pool_index];
    MemoryBlock* block = nullptr;
    VkDeviceSize offset = 0;
    // First block with room wins, in order of creation.
    for (auto& b : pool.blocks)
        if (b->take(size, alignment, &offset)) {
            block = b.get();
            break;
        }
    if (!block) {
        // Blocks grow from an eighth of the largest, so a small program stays small.
        VkDeviceSize bytes = std::max(pool.next_block_size ? pool.next_block_size : largest / 8, size);
        auto fresh = std::make_unique<MemoryBlock>();
        VkResult res = allocate_memory(type, bytes, r, false, &fresh->memory, &fresh->host, why);
        // A smaller try makes sense only if the block was larger than the request, and it cannot
        // help against the limit on the number of allocations.
        if (res != VK_SUCCESS && bytes > size && res != VK_ERROR_TOO_MANY_OBJECTS) {
            bytes = size;
            res = allocate_memory(type, bytes, r, false, &fresh->memory, &fresh->host, why);
        }
        if (res != VK_SUCCESS) {
            *out = MemoryRange{};
            return res;
        }
        fresh->size = bytes;
        fresh->pool = pool_index;
        fresh->add_free(0, bytes);
        // Doubles up to the largest: 8, 16, 32, then 64 MiB. After a fallback to the bare size,
        // growth restarts from that size.
        pool.next_block_size = std::min(bytes * 2, largest);
        ++block_count_;
        // The block lives on the heap behind a unique_ptr, so this pointer and those in the ranges
        // stay good when the vector grows.
        block = fresh.get();
        pool.blocks.push_back(std::move(fresh));
        // Cannot fail: the block is one free range from offset 0, which suits any alignment, and
        // holds at least size bytes.
        block->take(size, alignment, &offset);
    }
    ++range_count_;
    out->memory = block->memory;
    out->offset = offset;
    out->host = block->host ? block->host + offset : nullptr;
    out->block = block;
    return VK_SUCCESS;
}

void MemoryAllocator::free(const MemoryRange& range) {
    if (!range) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (!range.block) return free_memory(range.type, range.size, range.memory, range.host != nullptr);
    MemoryBlock* block = range.block;
    block->give(range.offset, range.size);
    --range_count_;
    if (block->live) return;
    // Keep one empty block per list for the next resource; release the others.
    Pool& pool = pools_[block->pool];
    // The block just emptied is counted too, so fewer than two means it is the spare.
    const auto empty = std::count_if(pool.blocks.begin(), pool.blocks.end(), [](auto& b) { return b->live == 0; });
    if (empty < 2) return;
    auto it = std::find_if(pool.blocks.begin(), pool.blocks.end(), [&](auto& b) { return b.get() == block; });
    // Before the erase, which destroys the block these values are read from.
    free_memory(range.type, block->size, block->memory, block->host != nullptr);
    --block_count_;
    pool.blocks.erase(it);
}

void MemoryAllocator::release_all() {
    std::lock_guard<std::mutex> lock(mu_);
    // Dividing the list index by kMemoryKinds gives back the memory type: list 7 is type 2.
    for (uint32_t p = 0; p < pools_.size(); ++p) {
        for (auto& b : pools_[p].blocks)
            free_memory(p / kMemoryKinds, b->size, b->memory, b->host != nullptr);
        pools_[p].blocks.clear();
    }
    block_count_ = 0;
}

}  // namespace gpu::detail
