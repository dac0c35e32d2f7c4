/*
 * Paints the state of the page pool into small RGB images in which each page or table cell is a
 * square of scale by scale pixels. The image builders share one path: blank fills a canvas with
 * the free colour, then block paints squares over it, so cells without a page keep the first
 * legend colour. The pool is only read, and vsm_debug_images bundles the three pictures for an
 * active state.
 */
#include "engine/renderer/shadows/virtual_shadow_debug.hpp"

#include <algorithm>

namespace alder {

namespace {

VsmDebugImage blank(uint32_t w, uint32_t h) {
    VsmDebugImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
    for (size_t i = 0; i < size_t(w) * h; ++i) std::copy_n(k_vsm_debug_colors[0], 3, img.rgb.data() + 3 * i);
    return img;
}

void block(VsmDebugImage& img, uint32_t x0, uint32_t y0, uint32_t s, const uint8_t* color) {
    // Squares are clipped at the right and bottom edges, which keeps the writes inside rgb.
    for (uint32_t y = y0; y < y0 + s && y < img.height; ++y)
        for (uint32_t x = x0; x < x0 + s && x < img.width; ++x)
            std::copy_n(color, 3, img.rgb.data() + (size_t(y) * img.width + x) * 3);
}

// Dirty wins over the level colour. A clean page on level 4 takes colour 3 + 4 % 3 = 4, the same
// as level 1.
const uint8_t* page_color(const VsmPhysicalPage& p) {
    if (p.dirty) return k_vsm_debug_colors[p.rendered_frame == 0 ? 1 : 2];
    return k_vsm_debug_colors[3 + p.key.level % 3];
}

}  // namespace

VsmDebugImage vsm_debug_page_table_image(const VsmPagePool& pool, uint16_t owner, uint32_t scale) {
    const uint32_t s = std::max(scale, 1u);
    // Three 32 x 32 level grids are stacked downwards, so scale 4 gives 128 x 384 pixels.
    VsmDebugImage img = blank(32 * s, 96 * s);
    for (const auto& [packed, index] : pool.map) {
        const VsmPhysicalPage& p = pool.pages.at(index);
        if (p.key.owner != owner || p.key.level > 2 || p.key.x > 31 || p.key.y > 31) continue;
        block(img, p.key.x * s, (uint32_t(p.key.level) * 32 + p.key.y) * s, s, page_color(p));
    }
    return img;
}

VsmDebugImage vsm_debug_physical_pages_image(const VsmPagePool& pool, uint32_t scale) {
    const uint32_t s = std::max(scale, 1u);
    const uint32_t n = uint32_t(pool.pages.size());
    const uint32_t cols = std::min(std::max(n, 1u), 16u);
    // Rounds up: 20 pages fill 16 columns and 2 rows. An empty pool still yields one free square.
    const uint32_t rows = std::max(1u, (n + cols - 1) / cols);
    VsmDebugImage img = blank(cols * s, rows * s);
    for (uint32_t i = 0; i < n; ++i)
        if (pool.pages[i].occupied) block(img, (i % cols) * s, (i / cols) * s, s, page_color(pool.pages[i]));
    return img;
}

VsmDebugImage vsm_debug_legend_image(uint32_t scale) {
    const uint32_t s = std::max(scale, 1u);
    VsmDebugImage img = blank(6 * s, s);
    for (uint32_t k = 0; k < 6; ++k) block(img, k * s, 0, s, k_vsm_debug_colors[k]);
    return img;
}

std::vector<std::pair<std::string, VsmDebugImage>> vsm_debug_images(const VirtualShadowState& s) {
    if (!s.active) return {};
    std::vector<std::pair<std::string, VsmDebugImage>> out;
    out.emplace_back("virtual-shadow-pages", vsm_debug_page_table_image(s.pool, 0, 4));
    out.emplace_back("virtual-shadow-physical", vsm_debug_physical_pages_image(s.pool, 4));
    out.emplace_back("virtual-shadow-legend", vsm_debug_legend_image(12));
    return out;
}

}  // namespace alder
