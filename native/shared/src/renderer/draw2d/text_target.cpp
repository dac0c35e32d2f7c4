/*
 * Connects text drawing to the renderer: atlas calls go to the texture functions, and glyph quads
 * go into the same 2D batch as other shapes, under the current camera. Lookups with an unknown
 * texture index return nothing or do nothing.
 */
#include "engine/renderer/draw2d/text_target.hpp"

#include <algorithm>

#include "engine/renderer/textures/texture_store.hpp"

namespace alder {

float RendererTextGpu::display_scale() {
    if (draw.logical_width == 0) return 1.0f;
    // A surface 2560 wide over a logical width of 1280 gives 2; the result never drops below 0.25.
    return std::max(static_cast<float>(surface_width) / static_cast<float>(draw.logical_width), 0.25f);
}

uint32_t RendererTextGpu::atlas_register(uint32_t width, uint32_t height, const uint8_t* pixels, size_t len) {
    // Without the alder:: qualifier the name would find this member function instead of the free
    // one.
    return alder::atlas_register(textures, width, height, pixels, len);
}

void RendererTextGpu::atlas_replace(uint32_t index, uint32_t width, uint32_t height, const uint8_t* pixels,
                                    size_t len) {
    alder::atlas_replace(textures, index, width, height, pixels, len);
}

std::optional<std::pair<uint32_t, uint32_t>> RendererTextGpu::texture_size(uint32_t index) {
    const auto s = texture_store_size(textures.texture_store, index);
    if (!s) return std::nullopt;
    return std::pair{s->width, s->height};
}

void RendererTextGpu::atlas_write_rows(uint32_t index, uint32_t width, uint32_t first_row, uint32_t rows,
                                       const uint8_t* data) {
    if (index >= textures.texture_store.textures.size()) return;
    // The data starts at first_row, not at the top of the atlas, and its rows are packed at 4
    // bytes per texel without padding.
    textures.queue.write_texture(
        {.texture = textures.texture_store.textures[index], .mip_level = 0, .origin = {0, first_row, 0}}, data,
        size_t(width) * rows * 4, {.offset = 0, .bytes_per_row = width * 4, .rows_per_image = rows}, {width, rows, 1});
}

void RendererTextGpu::draw_quad(float x, float y, float w, float h, float u_left, float v_top, float u_right,
                                float v_bottom, const float c[4], uint32_t texture) {
    batch_draw_quad(draw, x, y, w, h, u_left, v_top, u_right, v_bottom, LinearColor{c[0], c[1], c[2], c[3]}, texture);
}

}  // namespace alder
