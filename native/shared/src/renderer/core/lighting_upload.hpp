// The 8,880-byte lighting block and its dirty-range upload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace alder {

inline constexpr size_t kLightingBytes = 8880;

// Writes that would reach past the block are refused (false, nothing written); a read past it is 0.
struct LightingBlock {
    std::array<uint8_t, kLightingBytes> bytes{};

    bool set_f32(size_t offset, float v);
    float f32(size_t offset) const;
    bool set_vec4(size_t offset, float x, float y, float z, float w);
    bool set_identity(size_t offset);
};

// Offsets of the block's fields.
namespace lighting_offset {
inline constexpr size_t ambient = 0, light_dir = 16, light_color = 32, dir_light_count = 48, dir_lights = 64,
                        point_light_count = 320, point_lights = 336, camera_pos = 8528, shadow_cascade_vps = 8544,
                        shadow_cascade_splits = 8736, shadow_view_matrix = 8752, wind = 8816, cloud = 8832,
                        frame_misc = 8848, weather = 8864;
}

inline constexpr uint32_t kPointLightCapacity = 256;
// Intensities and colours are held to [0, kLightValueMax] (NaN as 0) where they are packed.
inline constexpr float kLightValueMax = 65504.0f;

struct PointLight {
    std::array<float, 3> position{};
    float range = 0.0f;
    std::array<float, 3> color{1.0f, 1.0f, 1.0f};
    float intensity = 0.0f;
};

// Writes the point lights in order and sets their count. More than kPointLightCapacity is refused
// past the capacity: the first 256 are written, one line goes to standard error and the result is
// false.
bool lighting_point_lights_write(LightingBlock& block, std::span<const PointLight> lights);

// Contents at creation.
LightingBlock lighting_block_initial();

struct LightingFrameSettings {
    bool shadows_on = false;
    bool ssr_on = false;
    float ssr_strength = 0.0f;
    bool shadow_filter_4tap = false;
    std::array<float, 4> weather{};
};
// Per-frame defaults written at frame start (camera_pos.w and frame_misc are kept).
void lighting_block_frame_defaults(LightingBlock& block, const LightingFrameSettings& s);

struct ByteRange {
    uint32_t start = 0;
    uint32_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

// First and last differing 32-bit words of [start, end).
std::optional<ByteRange> lighting_dirty_words(const uint8_t* current, const uint8_t* previous, size_t start,
                                              size_t end);

struct LightingUploadRecord {
    std::array<uint8_t, kLightingBytes> last_uploaded{};
    uint64_t uploaded_bytes = 0;
    uint32_t upload_count = 0;
};

// Dirty range of each region (header, point lights, tail); copies the block into the record.
std::array<std::optional<ByteRange>, 3> lighting_upload_ranges(LightingUploadRecord& record,
                                                               const LightingBlock& current);

}  // namespace alder
