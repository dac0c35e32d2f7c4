/*
 * Builds CPU mip chains for RGBA8 images in one growing byte vector, filtering each level from the
 * one before it. Both chain builders begin with start_chain, which checks and copies level 0, then
 * append one level at a time and fill it. The colour builder hands each level to coverage_level or
 * box_level, while the normal-map builder filters inline. Coverage and sRGB filtering average
 * colour as linear light through lookup tables that are built only for those modes. A level has to
 * be appended before the source pointer is taken, because appending can move the bytes.
 */
#include "engine/renderer/textures/alpha_coverage.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>

#include "base/stop.hpp"

namespace alder {

namespace {

struct Tables {
    std::array<float, 256> decode;
    // Indexed by a linear value scaled to 0..65535, as encode does; empty until make_tables fills
    // it.
    std::vector<uint8_t> encode;
};

Tables make_tables() {
    Tables t;
    for (int c = 0; c < 256; ++c) {
        const float v = static_cast<float>(c) / 255.0f;
        t.decode[c] = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
    }
    t.encode = srgb_encode_table();
    return t;
}

uint8_t encode(const std::vector<uint8_t>& table, float x) {
    const float c = std::clamp(x, 0.0f, 1.0f);  // NaN is not produced here: sums of table values
    return table[static_cast<size_t>(std::lround(c * 65535.0f))];
}

uint32_t half(uint32_t v) { return std::max(1u, v / 2); }

// Averages 2 x 2 source texels into each output texel. With tables, RGB is averaged as linear
// light; with a null t the bytes are averaged directly. Two texels of 0 and two of 255 give 188
// with tables and 128 without.
void box_level(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst, uint32_t w2, uint32_t h2, const Tables* t) {
    for (uint32_t y = 0; y < h2; ++y) {
        // The clamp matters only when a side is already 1: the same row or column is then read
        // twice. A larger odd side halves downwards, so 5 becomes 2 and texels 0 to 3 are read.
        const uint32_t y0 = 2 * y, y1 = std::min(2 * y + 1, h - 1);
        for (uint32_t x = 0; x < w2; ++x) {
            const uint32_t x0 = 2 * x, x1 = std::min(2 * x + 1, w - 1);
            const uint8_t* p[4] = {
                src + (static_cast<size_t>(y0) * w + x0) * 4, src + (static_cast<size_t>(y0) * w + x1) * 4,
                src + (static_cast<size_t>(y1) * w + x0) * 4, src + (static_cast<size_t>(y1) * w + x1) * 4};
            uint8_t* o = dst + (static_cast<size_t>(y) * w2 + x) * 4;
            for (int c = 0; c < 4; ++c) {
                // Alpha holds no sRGB curve, so it takes the byte average in both modes.
                if (t != nullptr && c < 3) {
                    const float mean =
                        (t->decode[p[0][c]] + t->decode[p[1][c]] + t->decode[p[2][c]] + t->decode[p[3][c]]) / 4.0f;
                    o[c] = encode(t->encode, mean);
                } else {
                    // Adding 2 before the shift rounds to nearest: a sum of 7 gives 2, not 1.
                    o[c] = static_cast<uint8_t>((p[0][c] + p[1][c] + p[2][c] + p[3][c] + 2) >> 2);
                }
            }
        }
    }
}

// Area-weighted filter whose output alpha is the covered share of the footprint. Source texels
// split by a footprint edge count by their overlap: going from width 5 to 2, the first output
// texel weighs columns 0, 1 and 2 by 1, 1 and 0.5.
void coverage_level(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst, uint32_t w2, uint32_t h2,
                    bool from_level0, float cutoff, const Tables& t) {
    const float rx = static_cast<float>(w) / static_cast<float>(w2);
    const float ry = static_cast<float>(h) / static_cast<float>(h2);
    const float threshold = std::max(cutoff, 0.0f);
    for (uint32_t y = 0; y < h2; ++y) {
        const float fy0 = static_cast<float>(y) * ry, fy1 = static_cast<float>(y + 1) * ry;
        const uint32_t j0 = static_cast<uint32_t>(std::floor(fy0));
        const uint32_t j1 = std::min(static_cast<uint32_t>(std::ceil(fy1)), h);
        for (uint32_t x = 0; x < w2; ++x) {
            const float fx0 = static_cast<float>(x) * rx, fx1 = static_cast<float>(x + 1) * rx;
            const uint32_t k0 = static_cast<uint32_t>(std::floor(fx0));
            const uint32_t k1 = std::min(static_cast<uint32_t>(std::ceil(fx1)), w);
            float area = 0.0f, cover = 0.0f, sum[3] = {0.0f, 0.0f, 0.0f};
            for (uint32_t j = j0; j < j1; ++j) {
                const float wy =
                    std::max(0.0f, std::min(fy1, static_cast<float>(j + 1)) - std::max(fy0, static_cast<float>(j)));
                for (uint32_t k = k0; k < k1; ++k) {
                    const float wx =
                        std::max(0.0f, std::min(fx1, static_cast<float>(k + 1)) - std::max(fx0, static_cast<float>(k)));
                    const float a = wx * wy;
                    const uint8_t* p = src + (static_cast<size_t>(std::min(j, h - 1)) * w + std::min(k, w - 1)) * 4;
                    const float alpha = static_cast<float>(p[3]) / 255.0f;
                    // Only level 0 holds real opacity, so it alone is tested against the cutoff.
                    // Later levels already store coverage, and testing them again would turn
                    // partial coverage back into all or nothing. Two passing texels out of four
                    // give alpha 128.
                    const float cw = from_level0 ? (alpha >= threshold ? a : 0.0f) : alpha * a;
                    area += a;
                    cover += cw;
                    // Colour is weighted by coverage, so texels that fail the cutoff do not tint
                    // the result.
                    for (int c = 0; c < 3; ++c) sum[c] += t.decode[p[c]] * cw;
                }
            }
            uint8_t* o = dst + (static_cast<size_t>(y) * w2 + x) * 4;
            // A footprint without coverage would divide by zero; it gets black here and a
            // neighbour's colour in the fill below.
            for (int c = 0; c < 3; ++c) o[c] = cover > 1e-8f ? encode(t.encode, sum[c] / cover) : 0;
            o[3] = area > 1e-8f ? static_cast<uint8_t>(std::clamp(std::lround(cover / area * 255.0f), 0l, 255l)) : 0;
        }
    }
    transparent_texel_fill(dst, w2, h2);
}

MipChain start_chain(uint32_t& width, uint32_t& height, const uint8_t* pixels, size_t byte_length,
                     uint32_t level_count) {
    // Width and height are references so that the caller's level loop runs on the same raised
    // sizes as the copy.
    width = std::max(1u, width);
    height = std::max(1u, height);
    const size_t base = static_cast<size_t>(width) * height * 4;
    if (pixels == nullptr || byte_length < base) stop("RGBA texture upload is shorter than its declared extent");
    MipChain chain;
    // Halved levels together stay below the size of level 0, even for a 1-texel-wide image, so
    // twice the base holds the whole chain.
    chain.bytes.reserve(base * 2);
    chain.bytes.assign(pixels, pixels + base);
    chain.offsets.push_back(0);
    // A request for 0 levels gives 1, and one beyond the 1 x 1 level is cut back.
    chain.levels = std::clamp(level_count, 1u, mip_level_count(width, height));
    return chain;
}

// Appends the next level after the last one, sized w2 x h2, and returns a pointer to it.
uint8_t* append_level(MipChain& chain, uint32_t w2, uint32_t h2) {
    const size_t offset = chain.bytes.size();
    chain.offsets.push_back(offset);
    chain.bytes.resize(offset + static_cast<size_t>(w2) * h2 * 4);
    return chain.bytes.data() + offset;
}

}  // namespace

// A 5 x 3 image has bit width 3, for the levels 5 x 3, 2 x 1 and 1 x 1.
uint32_t mip_level_count(uint32_t width, uint32_t height) {
    return static_cast<uint32_t>(std::bit_width(std::max({width, height, 1u})));
}

std::vector<uint8_t> srgb_encode_table() {
    std::vector<uint8_t> table(65536);
    for (uint32_t i = 0; i < 65536; ++i) {
        const float v = std::min(1.0f, static_cast<float>(i) / 65535.0f);
        const float e = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 0.41666666f) - 0.055f;
        table[i] = static_cast<uint8_t>(std::clamp(std::lround(e * 255.0f), 0l, 255l));
    }
    return table;
}

// Spreads from all covered texels at once through the four direct neighbours, so the first colour
// to arrive comes from the fewest steps away. Without it, texture filtering would blend the colour
// of empty texels into visible edges. A level with no covered texel is left as it is.
void transparent_texel_fill(uint8_t* level, uint32_t width, uint32_t height) {
    const size_t n = static_cast<size_t>(width) * height;
    std::vector<uint8_t> covered(n, 0);
    std::deque<size_t> queue;
    for (size_t i = 0; i < n; ++i) {
        if (level[i * 4 + 3] != 0) {
            covered[i] = 1;
            queue.push_back(i);
        }
    }
    while (!queue.empty()) {
        const size_t i = queue.front();
        queue.pop_front();
        const uint32_t x = static_cast<uint32_t>(i % width), y = static_cast<uint32_t>(i / width);
        // The value n marks a neighbour outside the image; the x tests keep the walk from wrapping
        // to another row.
        const size_t nb[4] = {x > 0 ? i - 1 : n, x + 1 < width ? i + 1 : n, y > 0 ? i - width : n,
                              y + 1 < height ? i + width : n};
        for (size_t j : nb) {
            if (j == n || covered[j]) continue;
            // Three bytes only, so alpha stays 0 and the texel remains transparent.
            std::memcpy(level + j * 4, level + i * 4, 3);
            covered[j] = 1;
            queue.push_back(j);
        }
    }
}

MipChain alpha_coverage_mip_chain(uint32_t width, uint32_t height, const uint8_t* pixels, size_t byte_length,
                                  uint32_t level_count, uint32_t coverage_mode, float alpha_cutoff, bool srgb) {
    MipChain chain = start_chain(width, height, pixels, byte_length, level_count);
    const bool coverage = (coverage_mode & 1u) != 0;
    // Stays unfilled in plain mode, where box_level receives a null pointer instead.
    Tables tables;
    if (coverage || srgb) tables = make_tables();
    uint32_t w = width, h = height;
    for (uint32_t level = 1; level < chain.levels; ++level) {
        const uint32_t w2 = half(w), h2 = half(h);
        uint8_t* dst = append_level(chain, w2, h2);
        const uint8_t* src = chain.bytes.data() + chain.offsets[level - 1];
        if (coverage)
            coverage_level(src, w, h, dst, w2, h2, level == 1, alpha_cutoff, tables);
        else
            box_level(src, w, h, dst, w2, h2, srgb ? &tables : nullptr);
        w = w2;
        h = h2;
    }
    return chain;
}

// Averages unit vectors and stores the renormalised direction. The length lost in averaging
// measures how far the normals disagree, and it adds up in alpha from level to level.
MipChain normal_mip_chain(uint32_t width, uint32_t height, const uint8_t* pixels, size_t byte_length,
                          uint32_t level_count) {
    MipChain chain = start_chain(width, height, pixels, byte_length, level_count);
    // Input alpha is dropped, since the levels below read this channel as variance gathered so
    // far.
    for (size_t i = 3; i < chain.bytes.size(); i += 4) chain.bytes[i] = 0;
    uint32_t w = width, h = height;
    for (uint32_t level = 1; level < chain.levels; ++level) {
        const uint32_t w2 = half(w), h2 = half(h);
        uint8_t* dst = append_level(chain, w2, h2);
        const uint8_t* src = chain.bytes.data() + chain.offsets[level - 1];
        for (uint32_t y = 0; y < h2; ++y) {
            const uint32_t ys[2] = {2 * y, std::min(2 * y + 1, h - 1)};
            for (uint32_t x = 0; x < w2; ++x) {
                const uint32_t xs[2] = {2 * x, std::min(2 * x + 1, w - 1)};
                float a[3] = {0.0f, 0.0f, 0.0f}, alpha = 0.0f;
                for (uint32_t yy : ys) {
                    for (uint32_t xx : xs) {
                        const uint8_t* p = src + (static_cast<size_t>(yy) * w + xx) * 4;
                        // Maps bytes 0..255 to -1..1; the factor is 2 / 255.
                        for (int c = 0; c < 3; ++c) a[c] += static_cast<float>(p[c]) * 0.007843138f - 1.0f;
                        alpha += static_cast<float>(p[3]);
                    }
                }
                for (float& v : a) v /= 4.0f;
                const float s = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
                // The floor avoids dividing by zero when opposite normals cancel; a zero sum then
                // encodes as 128 in each channel.
                const float len = std::max(std::sqrt(s), 0.000001f);
                uint8_t* o = dst + (static_cast<size_t>(y) * w2 + x) * 4;
                for (int c = 0; c < 3; ++c) {
                    const float e = std::clamp(a[c] / len * 0.5f + 0.5f, 0.0f, 1.0f);
                    o[c] = static_cast<uint8_t>(std::trunc(std::clamp(e * 255.0f + 0.5f, 0.0f, 255.0f)));
                }
                // Equal unit normals give s = 1 and add nothing. Two along x and two along y
                // average to (0.5, 0.5, 0), so s = 0.5 and 0.5 is added to the mean alpha of the
                // four sources, capped at 1.
                const float v = std::min(1.0f, std::max(1.0f - s, 0.0f) + alpha / 4.0f / 255.0f);
                o[3] = static_cast<uint8_t>(std::clamp(std::lround(v * 255.0f), 0l, 255l));
            }
        }
        w = w2;
        h = h2;
    }
    return chain;
}

}  // namespace alder
