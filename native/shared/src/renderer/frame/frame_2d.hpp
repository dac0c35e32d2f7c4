// Helpers of the 2D-only frame (render_frame_2d itself is declared in mod.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace alder {

struct Renderer;

// A screenshot on its way from the presented target to the file.
struct ScreenshotReadback {
    gpu::Buffer staging;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t row_pitch = 0;
    gpu::TextureFormat format = gpu::TextureFormat::Undefined;
};
// Records the copy of the whole target into a new staging buffer.
ScreenshotReadback screenshot_copy(Renderer& r, gpu::CommandEncoder& encoder, const gpu::Texture& target);
// Waits for the copy, clears the request and writes the PNG (failures print their line).
void screenshot_write(Renderer& r, ScreenshotReadback& rb);

// Row pitch of a texture-to-buffer copy of 4-byte texels: width * 4 padded to 256.
uint32_t screenshot_row_pitch(uint32_t width);
// Padded 4-byte rows to tight RGB, the byte order taken from the format (BGRA or RGBA).
std::vector<uint8_t> screenshot_pixels_rgb(const uint8_t* rows, uint32_t width, uint32_t height, uint32_t row_pitch,
                                           gpu::TextureFormat format);
// Encodes and writes the PNG; failures print their line and return false.
bool screenshot_save(const std::string& path, const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height);

// The bind group a segment samples: its texture's, or the white texture's for an id past the table.
const gpu::BindGroup& segment_texture_bind_group(const Renderer& r, uint32_t texture_id);

}  // namespace alder
