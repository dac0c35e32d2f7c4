// Device memory of the Vulkan back end: resources take ranges of large blocks, one block list per
// memory type and kind of resource, so the count of driver allocations stays small whatever the
// number of resources. Only very large resources get an allocation of their own.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gpu::detail {

// Buffers and images live in separate blocks, so no linear resource ever sits next to an optimal
// one and `bufferImageGranularity` never applies. Buffers with device addresses get blocks
// allocated with the device-address flag.
enum class MemoryKind : uint8_t { Buffer, AddressedBuffer, Image };
inline constexpr uint32_t kMemoryKinds = 3;

// One driver allocation cut into ranges. Free ranges are kept by offset (to merge neighbours) and by
// size (to find the smallest that fits).
struct MemoryBlock {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    uint8_t* host = nullptr;  // the persistent mapping of a host-visible block
    uint32_t pool = 0;
    uint32_t live = 0;                                  // ranges in use
    std::map<VkDeviceSize, VkDeviceSize> by_offset;     // free: offset -> size
    std::multimap<VkDeviceSize, VkDeviceSize> by_size;  // free: size -> offset

    // Takes `bytes` at an offset aligned to `alignment`; false when no free range holds it.
    bool take(VkDeviceSize bytes, VkDeviceSize alignment, VkDeviceSize* offset);
    // Returns a taken range, merging it with its free neighbours.
    void give(VkDeviceSize offset, VkDeviceSize bytes);
    void add_free(VkDeviceSize offset, VkDeviceSize bytes);
    void remove_free(std::map<VkDeviceSize, VkDeviceSize>::iterator it);
};

// A range of device memory bound to one resource.
struct MemoryRange {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    VkDeviceSize size = 0;
    uint8_t* host = nullptr;       // the range's address in the persistent mapping of host-visible memory
    MemoryBlock* block = nullptr;  // null for an allocation of its own
    uint32_t type = 0;             // memory type index
    explicit operator bool() const { return memory != VK_NULL_HANDLE; }
};

struct MemoryRequest {
    VkMemoryRequirements req{};
    bool host = false;  // the host maps it: host-visible and coherent memory
    MemoryKind kind = MemoryKind::Buffer;
    // Set when the driver asks for an allocation of the resource's own.
    VkBuffer dedicated_buffer = VK_NULL_HANDLE;
    VkImage dedicated_image = VK_NULL_HANDLE;
};

struct MemoryStats {
    uint32_t allocations = 0;  // live driver allocations: blocks plus dedicated ones
    uint32_t blocks = 0;
    uint64_t ranges = 0;  // live ranges in blocks
    uint64_t allocated_bytes = 0;
};

class MemoryAllocator {
public:
    MemoryAllocator() = default;
    ~MemoryAllocator();
    MemoryAllocator(const MemoryAllocator&) = delete;
    MemoryAllocator& operator=(const MemoryAllocator&) = delete;

    void init(VkDevice device, const VkPhysicalDeviceMemoryProperties& props, const VkPhysicalDeviceLimits& limits,
              VkDeviceSize max_allocation_size);
    // A range meeting the request; on failure an error code and `why` says what limit refused it.
    VkResult allocate(const MemoryRequest& request, MemoryRange* out, std::string* why);
    // Returns a range to its block (or frees its own allocation). Empty blocks beyond one spare per
    // list are released.
    void free(const MemoryRange& range);
    // Frees every block (the device is about to go).
    void release_all();
    MemoryStats stats() const;

    // Test hooks: a lower allocation-count limit and a smaller largest block.
    void set_max_allocation_count(uint32_t count);
    void set_block_size(VkDeviceSize bytes);

private:
    struct Pool {
        std::vector<std::unique_ptr<MemoryBlock>> blocks;
        VkDeviceSize next_block_size = 0;
    };
    int32_t pick_type(const MemoryRequest& r) const;
    bool mappable(uint32_t type) const;
    VkResult allocate_memory(uint32_t type, VkDeviceSize size, const MemoryRequest& r, bool own,
                             VkDeviceMemory* memory, uint8_t** mapped, std::string* why);
    void free_memory(uint32_t type, VkDeviceSize size, VkDeviceMemory memory, bool mapped);
    VkDeviceSize largest_block(uint32_t type) const;

    mutable std::mutex mu_;
    VkDevice device_ = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties props_{};
    VkDeviceSize non_coherent_atom_ = 1;
    VkDeviceSize map_alignment_ = 1;
    VkDeviceSize max_allocation_size_ = ~VkDeviceSize(0);
    uint32_t max_allocation_count_ = 4096;
    VkDeviceSize block_size_override_ = 0;
    std::vector<Pool> pools_;              // [type * kMemoryKinds + kind]
    std::vector<VkDeviceSize> heap_used_;  // bytes allocated from each heap
    uint32_t allocation_count_ = 0;
    uint32_t block_count_ = 0;
    uint64_t range_count_ = 0;
    uint64_t allocated_bytes_ = 0;
};

}  // namespace gpu::detail
