// Texture files (DDS, PNG, JPEG, BMP, Radiance HDR) to registered textures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/renderer/textures/texture_store.hpp"

namespace alder {

// What the texture table records for a loaded file.
struct LoadedTexture {
    uint32_t index = 0;  // texture index in the store
    uint32_t width = 0;  // level 0
    uint32_t height = 0;
};

// Decodes and registers the file's bytes (which stay the caller's); nothing when no texture was made.
std::optional<LoadedTexture> texture_file_register(const TextureContext& r, const uint8_t* bytes, size_t len);

}  // namespace alder
