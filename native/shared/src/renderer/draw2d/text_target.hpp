// The renderer's side of text drawing: atlas registration and upload, glyph quads into the 2D batch.
#pragma once

#include "engine/renderer/draw2d/draw2d.hpp"
#include "engine/renderer/textures/texture_store.hpp"
#include "engine/text/text_renderer.hpp"

namespace alder {

struct Renderer;

struct RendererTextGpu final : TextGpu {
    // Made from the renderer record by the renderer core, where this constructor is defined.
    explicit RendererTextGpu(Renderer& renderer);
    float display_scale() override;
    uint32_t atlas_register(uint32_t width, uint32_t height, const uint8_t* pixels, size_t len) override;
    void atlas_replace(uint32_t index, uint32_t width, uint32_t height, const uint8_t* pixels, size_t len) override;
    std::optional<std::pair<uint32_t, uint32_t>> texture_size(uint32_t index) override;
    void atlas_write_rows(uint32_t index, uint32_t width, uint32_t first_row, uint32_t rows,
                          const uint8_t* data) override;
    void draw_quad(float x, float y, float w, float h, float u_left, float v_top, float u_right, float v_bottom,
                   const float linear_rgba[4], uint32_t texture) override;

    TextureContext textures;
    Draw2DContext draw;
    uint32_t surface_width = 0;
};

}  // namespace alder
