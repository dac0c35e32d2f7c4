/*
 * Fills a fixed-size byte block with lighting values and works out which parts of it changed since
 * the last upload. The block starts from fixed contents, is reset to defaults at each frame start,
 * and then takes the frame's lights, so lights have to be written after the reset. The upload step
 * compares the block with a record of the previous one and returns at most one byte range for each
 * of three regions. It updates the record at once, so the caller must send every range it gets
 * back.
 */
#include "engine/renderer/core/lighting_upload.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/stop.hpp"

namespace alder {

namespace {
// Subtracts instead of adding so that a huge offset cannot wrap around. Offset 8876 with size 4
// fits exactly; offset 8880 fits only size 0.
bool fits(size_t offset, size_t size) { return offset <= kLightingBytes && size <= kLightingBytes - offset; }

// std::clamp would hand a NaN back, hence the separate test; infinity becomes kLightValueMax.
float light_value(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, kLightValueMax); }
}  // namespace

bool LightingBlock::set_f32(size_t offset, float v) {
    if (!fits(offset, 4)) return false;
    std::memcpy(bytes.data() + offset, &v, 4);
    return true;
}

float LightingBlock::f32(size_t offset) const {
    float v = 0.0f;
    if (fits(offset, 4)) std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

bool LightingBlock::set_vec4(size_t offset, float x, float y, float z, float w) {
    if (!fits(offset, 16)) return false;
    const float v[4] = {x, y, z, w};
    std::memcpy(bytes.data() + offset, v, 16);
    return true;
}

bool LightingBlock::set_identity(size_t offset) {
    // Checks all 64 bytes up front, so a refused call never leaves half a matrix behind.
    if (!fits(offset, 64)) return false;
    for (int i = 0; i < 16; ++i) set_f32(offset + 4 * i, (i % 5 == 0) ? 1.0f : 0.0f);
    return true;
}

namespace lo = lighting_offset;

bool lighting_point_lights_write(LightingBlock& b, std::span<const PointLight> lights) {
    const size_t n = std::min<size_t>(lights.size(), kPointLightCapacity);
    for (size_t i = 0; i < n; ++i) {
        const PointLight& l = lights[i];
        // 32 bytes per light: light 1 has its position and range at 368 and its colour and
        // intensity at 384. The 256 slots end at 336 + 8192 = 8528, exactly where camera_pos
        // begins.
        const size_t at = lo::point_lights + 32 * i;
        b.set_vec4(at, l.position[0], l.position[1], l.position[2], l.range);
        b.set_vec4(at + 16, light_value(l.color[0]), light_value(l.color[1]), light_value(l.color[2]),
                   light_value(l.intensity));
    }
    // Slots past n are not cleared here, so this count is what marks the valid ones. With 300
    // lights it is 256 and 44 are reported as refused.
    b.set_vec4(lo::point_light_count, float(n), 0, 0, 0);
    if (lights.size() <= kPointLightCapacity) return true;
    std::fprintf(stderr, "lighting: %zu point lights refused past the capacity of %u\n", lights.size() - n,
                 kPointLightCapacity);
    return false;
}

LightingBlock lighting_block_initial() {
    LightingBlock b;
    b.set_vec4(lo::ambient, 1, 1, 1, 0.3f);
    b.set_vec4(lo::light_dir, 0.5f, 1.0f, 0.3f, 0.7f);
    b.set_vec4(lo::light_color, 1, 1, 1, 0);
    b.set_vec4(lo::camera_pos, 0, 0, 0, 1);
    for (int i = 0; i < 3; ++i) b.set_identity(lo::shadow_cascade_vps + 64 * i);
    b.set_vec4(lo::shadow_cascade_splits, 8, 25, 80, 0);
    b.set_identity(lo::shadow_view_matrix);
    // Offsets 8836 to 8844 are the last three floats of cloud (8832); the first stays 0 from the
    // block's zeroed start.
    b.set_f32(8836, 420.0f);
    b.set_f32(8840, 0.0035f);
    b.set_f32(8844, 8.0f);
    b.set_vec4(lo::weather, -1, 0, 0, 0);
    return b;
}

void lighting_block_frame_defaults(LightingBlock& b, const LightingFrameSettings& s) {
    b.set_vec4(lo::ambient, 1, 1, 1, 0.3f);
    b.set_vec4(lo::light_dir, 0.5f, 1.0f, 0.3f, 0.7f);
    b.set_vec4(lo::light_color, 1, 1, 1, 0);
    b.set_vec4(lo::dir_light_count, 0, s.shadows_on ? 1.0f : 0.0f, s.ssr_on ? s.ssr_strength : 0.0f,
               s.shadow_filter_4tap ? 1.0f : 0.0f);
    // Clears bytes 64 to 8527 in one go: the directional lights, the point light count and all
    // point lights. It relies on these fields lying next to each other.
    std::memset(b.bytes.data() + lo::dir_lights, 0, lo::camera_pos - lo::dir_lights);
    // Three single writes, because set_vec4 would also overwrite the w at 8540.
    b.set_f32(lo::camera_pos, 0);
    b.set_f32(lo::camera_pos + 4, 0);
    b.set_f32(lo::camera_pos + 8, 0);
    for (int i = 0; i < 3; ++i) b.set_identity(lo::shadow_cascade_vps + 64 * i);
    b.set_vec4(lo::shadow_cascade_splits, 8, 25, 80, 0);
    b.set_identity(lo::shadow_view_matrix);
    b.set_vec4(lo::wind, 0, 0, 0, 0);
    b.set_vec4(lo::cloud, 0, 420, 0.0035f, 8);
    b.set_vec4(lo::weather, s.weather[0], s.weather[1], s.weather[2], s.weather[3]);
}

namespace {
bool word_differs(const uint8_t* a, const uint8_t* b, size_t at) { return std::memcmp(a + at, b + at, 4) != 0; }
}  // namespace

// Unchanged words between the two ends are included: in [0, 32) with changes at 8 and 20 the
// result is {8, 24}. Comparison is by bits, so 0.0 and -0.0 differ.
std::optional<ByteRange> lighting_dirty_words(const uint8_t* cur, const uint8_t* prev, size_t start, size_t end) {
    size_t first = end;
    for (size_t at = start; at + 4 <= end; at += 4) {
        if (word_differs(cur, prev, at)) {
            first = at;
            break;
        }
    }
    if (first == end) return std::nullopt;
    size_t last_word = start + ((end - start) / 4 - 1) * 4;
    for (;;) {
        if (word_differs(cur, prev, last_word)) {
            return ByteRange{static_cast<uint32_t>(first), static_cast<uint32_t>(last_word + 4)};
        }
        // Stopping at first also keeps the unsigned last_word from dropping below start.
        if (last_word <= first) break;
        last_word -= 4;
    }
    stop("the first changed word proves a last changed word exists");
}

std::array<std::optional<ByteRange>, 3> lighting_upload_ranges(LightingUploadRecord& rec,
                                                               const LightingBlock& current) {
    // Separate regions keep a change in both the header and the tail from dragging the 8192 bytes
    // of point lights along. Each bound is a multiple of 4, so no word straddles two regions.
    constexpr size_t bounds[4] = {0, 336, 8528, kLightingBytes};
    std::array<std::optional<ByteRange>, 3> out;
    for (int i = 0; i < 3; ++i) {
        out[i] = lighting_dirty_words(current.bytes.data(), rec.last_uploaded.data(), bounds[i], bounds[i + 1]);
    }
    // Must follow the comparisons. A new record is all zeros, so words that are still zero at the
    // first upload are not reported.
    rec.last_uploaded = current.bytes;
    for (const auto& r : out) {
        if (!r) continue;
        // Both counters stop at their maximum instead of wrapping.
        if (rec.upload_count != std::numeric_limits<uint32_t>::max()) ++rec.upload_count;
        const uint64_t len = r->end - r->start;
        rec.uploaded_bytes = rec.uploaded_bytes > std::numeric_limits<uint64_t>::max() - len
                                 ? std::numeric_limits<uint64_t>::max()
                                 : rec.uploaded_bytes + len;
    }
    return out;
}

}  // namespace alder
