// Texture streaming: block-compressed textures read from KTX2 files kept resident down to the finest
// mip level the frame asks for, within a byte budget. Loads run on a worker thread; results are
// swapped into the texture store on the main thread under the same bindless identifier.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/renderer/textures/compressed_texture.hpp"

namespace alder {

struct Renderer;

inline constexpr uint32_t kStreamNoRequest = ~uint32_t(0);
// Frames of over-residency before a texture may be lowered.
inline constexpr uint32_t kStreamLowerAge = 120;
inline constexpr uint32_t kStreamMaxInFlight = 4;
inline constexpr uint32_t kStreamResultsPerFrame = 2;

struct TextureStreamEntry {
    std::string source_path;
    uint64_t source_offset = 0;
    uint64_t source_length = 0;
    std::vector<uint64_t> level_sizes;  // bytes resident at each bias; beyond the list 0
    uint32_t in_flight = 0;
    uint32_t pending_bias = 0;
    uint32_t current_bias = 0;
    uint32_t max_bias = 0;
    uint32_t full_size = 1;  // max(width, height) of level 0
    uint32_t requested_bias = kStreamNoRequest;
    uint32_t target_bias = 0;
    uint32_t age = 0;
    uint8_t normal_map = 0;
    uint8_t srgb = 0;
};

// One entry as the planner sees it (the pending bias stands for current and target while in flight).
struct TextureStreamRecord {
    uint32_t index = 0;
    uint32_t current_bias = 0;
    uint32_t target_bias = 0;
    uint32_t age = 0;
    std::span<const uint64_t> level_sizes;
};

struct TextureStreamMove {
    uint32_t index = 0;
    uint32_t bias = 0;
    bool operator==(const TextureStreamMove&) const = default;
};

struct TextureStreamRequest {
    uint32_t index = 0;
    uint32_t bias = 0;
    std::string path;
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct TextureStreamResult {
    uint32_t index = 0;
    uint32_t bias = 0;
    std::unique_ptr<CompressedImage> image;  // null after a failed load
};

// The worker thread and its two channels; destroying it closes the request channel and joins.
struct TextureStreamWorker;

// Moves that keep the resident total within the budget: lowerings of textures over-resident for
// kStreamLowerAge frames, then at most raise_allowance raises toward their targets.
std::vector<TextureStreamMove> texture_stream_plan(std::span<const TextureStreamRecord> records, uint64_t budget,
                                                   uint32_t raise_allowance);

// Reads the request's byte range and keeps levels from the bias on. The bias applied is lowered
// until its top level is whole blocks. Nothing on any failure.
std::optional<std::pair<uint32_t, CompressedImage>> texture_stream_load(const TextureStreamRequest& request);

// Registers a streamed texture from a KTX2 byte range; uploads its smallest allowed form. Returns
// the texture index, or 0 (nothing registered) on any failure.
uint32_t texture_stream_register(Renderer& r, const std::string& path, uint64_t offset, uint64_t length,
                                 bool normal_map, bool srgb);

// The per-frame driver, first step of the renderer's frame start.
void texture_streaming_frame(Renderer& r);

// Loads and applies on the calling thread; true when the texture ends at that bias (clamped to the
// entry's maximum).
bool texture_stream_set_bias(Renderer& r, uint32_t index, uint32_t bias);

// Replaces texture `index` of the store under the same identifier.
bool texture_stream_apply(Renderer& r, uint32_t index, const CompressedImage& image, bool normal_map, bool srgb);

// What pinning needs of a material: its texture indices and whether it is alpha-masked (finite
// cutoff above 0), transmissive or layered. Such textures are loaded whole and stop streaming.
struct StreamPinMaterial {
    std::array<uint32_t, 5> textures{};
    std::vector<uint32_t> extension_textures;  // layered and transmission texture indices
    float alpha_cutoff = 0.0f;
    bool transmissive = false;
    bool layered = false;
};
void texture_stream_pin_material_textures(Renderer& r, const StreamPinMaterial& m);

// Starts the worker; false when the thread cannot be spawned.
bool texture_stream_worker_start(Renderer& r);

}  // namespace alder
