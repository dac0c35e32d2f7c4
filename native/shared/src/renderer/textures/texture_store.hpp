// The texture store: every texture the renderer can draw, addressed by a dense texture index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace alder {

namespace image {
struct DdsImage;
}

struct Renderer;
struct CompressedImage;
struct GlobalMaterialIndirection;

// Slot number in bits 0-19 (slot + 1; 0 is the fallback), generation in bits 20-31.
using ResourceId = uint32_t;

struct TextureSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// What the store hands to the global texture table for each texture.
struct GlobalTextureEntry {
    gpu::TextureView view;  // a second default view; keeps the texture alive
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t mip_level_count = 1;
    uint8_t hardware_decode = 0;
    uint8_t bindless_visible = 1;
    uint8_t color_space = 0;  // 0 sRGB-encoded colour, 1 linear, 2 HDR linear
    uint8_t semantic = 0;     // 0 colour, 1 normal map, 2 linear data, 5 atlas
};

// Four parallel lists; position i of each belongs to texture index i. Entry 0 is the white texture.
struct TextureStore {
    std::vector<gpu::BindGroup> bind_groups;
    std::vector<gpu::Texture> textures;
    std::vector<TextureSize> sizes;
    std::vector<ResourceId> global_ids;

    // The global texture, sampler and material tables; made by texture_store_init.
    std::shared_ptr<GlobalMaterialIndirection> global_table;
    ResourceId linear_sampler_id = 0;   // alder_sampler
    ResourceId nearest_sampler_id = 0;  // alder_nearest_sampler
};

// What the store's functions work on: the store and the renderer objects it needs. Made from the
// renderer record by the renderer core, where that conversion is defined.
struct TextureContext {
    TextureContext(Renderer& r);  // NOLINT(google-explicit-constructor): callers pass the renderer
    TextureContext(TextureStore& store, const gpu::Device& device, const gpu::Queue& queue,
                   gpu::BindGroupLayout& layout, gpu::Sampler& linear, gpu::Sampler& nearest)
        : texture_store(store),
          device(device),
          queue(queue),
          texture_layout(layout),
          alder_sampler(linear),
          alder_nearest_sampler(nearest) {}
    TextureStore& texture_store;
    const gpu::Device& device;
    const gpu::Queue& queue;
    gpu::BindGroupLayout& texture_layout;
    gpu::Sampler& alder_sampler;
    gpu::Sampler& alder_nearest_sampler;
};

// Renderer construction, once the white texture, its bind group, texture_layout and both 2D samplers
// exist: puts the white texture at index 0 (identifier 0), creates the global tables with the white
// texture and alder_sampler as fallbacks, and registers alder_sampler, then alder_nearest_sampler.
void texture_store_init(const TextureContext& r, gpu::Texture white_texture, gpu::BindGroup white_texture_bg);

// A decoded RGBA8 image with a full mip chain. Returns the texture index, or 0 when nothing was
// registered (zero size, or fewer than width x height x 4 bytes, which prints one line).
uint32_t register_texture(const TextureContext& r, uint32_t width, uint32_t height, const uint8_t* pixels,
                          size_t byte_length, bool normal_map, bool srgb, uint32_t coverage_mode, float alpha_cutoff);
// A DDS image in RGBA8 or BC7 uploaded unchanged; nothing when it cannot be.
std::optional<uint32_t> register_cooked_texture(const TextureContext& r, const image::DdsImage& dds, bool normal_map);
// The glyph atlas: one level. Returns the texture index, 0 when nothing was registered.
uint32_t atlas_register(const TextureContext& r, uint32_t width, uint32_t height, const uint8_t* pixels,
                        size_t byte_length);
void atlas_replace(const TextureContext& r, uint32_t index, uint32_t width, uint32_t height, const uint8_t* pixels,
                   size_t byte_length);
// filter 0 linear, 1 nearest.
void texture_refilter_bind_group(const TextureContext& r, uint32_t index, uint8_t filter);

struct CompressedTexture {
    gpu::Texture texture;
    gpu::TextureView view;
    gpu::BindGroup bind_group;
};
std::optional<CompressedTexture> compressed_texture_create(const TextureContext& r, const CompressedImage& image);

// Size of a texture index; none outside the store.
std::optional<TextureSize> texture_store_size(const TextureStore& store, uint32_t index);

// Colour space and semantic of a registration with the normal-map and sRGB flags.
uint8_t texture_color_space(bool normal_map, bool srgb);
uint8_t texture_semantic(bool normal_map, bool srgb);

}  // namespace alder
