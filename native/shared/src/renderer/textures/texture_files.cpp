/*
 * Sends an image file's bytes down one of two paths. Data that starts with the DDS magic is parsed
 * and uploaded as stored where the device allows, and otherwise decoded to RGBA8; every other
 * format goes straight to the general decoder. Decoded pixels are registered as sRGB colour with a
 * newly built mip chain.
 */
#include "engine/renderer/textures/texture_files.hpp"

#include <cstring>

#include "platform/image/dds.hpp"
#include "platform/image/image.hpp"
#include "engine/renderer/textures/texture_store.hpp"

namespace alder {

std::optional<LoadedTexture> texture_file_register(const TextureContext& r, const uint8_t* bytes, size_t len) {
    if (bytes == nullptr) return std::nullopt;
    if (len >= 4 && std::memcmp(bytes, "DDS ", 4) == 0) {
        const auto dds = image::dds_parse(bytes, len);
        if (!dds) return std::nullopt;
        if (const auto index = register_cooked_texture(r, *dds, false))
            return LoadedTexture{*index, dds->width, dds->height};
        const auto rgba = image::dds_decode_rgba8(*dds);
        if (!rgba) return std::nullopt;
        const uint32_t index = register_texture(r, dds->width, dds->height, rgba->pixels.data(), rgba->pixels.size(),
                                                false, true, 0, 0.0f);
        // Index 0 belongs to the white texture, so from register_texture it means that nothing was
        // registered.
        if (index == 0) return std::nullopt;
        return LoadedTexture{index, dds->width, dds->height};
    }
    const auto decoded = image::decode(bytes, len);
    if (!decoded) return std::nullopt;
    const image::Rgba8Image rgba = image::to_rgba8(*decoded);
    const uint32_t index =
        register_texture(r, rgba.width, rgba.height, rgba.pixels.data(), rgba.pixels.size(), false, true, 0, 0.0f);
    if (index == 0) return std::nullopt;
    return LoadedTexture{index, rgba.width, rgba.height};
}

}  // namespace alder
