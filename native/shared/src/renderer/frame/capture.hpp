// Captures of a 3D frame: the screenshot, the quality capture (intermediate targets as PNG images
// with HDR metrics) and the MRT capture (the raw scene attachments and their manifest). The GPU
// copies are recorded into the frame's encoder; the servicing submits, waits, reads and writes.
#pragma once

#include "engine/renderer/shadows/virtual_shadow_debug.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace alder {

// Bytes per row of a readback: width x bytes per texel padded to 256.
uint32_t capture_row_pitch(uint32_t width, uint32_t bytes_per_texel);

// Converters of padded rows (rows top to bottom) to tight RGB8.
std::vector<uint8_t> quality_capture_hdr_to_rgb8(std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                                                 uint32_t bytes_per_row);
std::vector<uint8_t> quality_capture_depth_to_rgb8(std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                                                   uint32_t bytes_per_row);
std::vector<uint8_t> quality_capture_rgba8_to_rgb8(std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                                                   uint32_t bytes_per_row);
// The metrics document of a kind-0 (HDR colour) target.
std::string quality_capture_hdr_metrics(std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                                        uint32_t bytes_per_row);

// One requested quality-capture target.
struct CaptureReadback {
    std::string name;
    gpu::Buffer buffer;  // "alder_quality_intermediate_readback"
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytes_per_row = 0;
    uint8_t kind = 0;  // 0 HDR colour (4 x f16), 1 depth (f32), 2 8-bit colour
};

// A source of the quality capture: a texture, the array layer to copy and the kind.
struct CaptureSource {
    std::string name;
    gpu::Texture texture;
    uint32_t layer = 0;
    uint8_t kind = 0;
};

// The record the capture pass leaves in the frame's capture slot.
struct FrameCapture {
    std::vector<CaptureReadback> readbacks;
    std::optional<std::string> quality_dir;
    std::optional<std::string> mrt_dir;
    gpu::Buffer frame_staging;  // "screenshot_staging"
    gpu::TextureFormat frame_format = gpu::TextureFormat::Undefined;
    gpu::Buffer mrt_packed;
    gpu::Buffer mrt_staging;
    uint32_t mrt_width = 0;
    uint32_t mrt_height = 0;
    uint32_t frame_width = 0;
    uint32_t frame_height = 0;
    uint32_t frame_bytes_per_row = 0;
};

// The four scene attachments the MRT capture packs.
struct MrtSources {
    gpu::Texture hdr;
    gpu::TextureView hdr_view, material_view, velocity_view, albedo_view;
};

struct CaptureRequest {
    std::optional<std::string> quality_dir;
    std::optional<std::string> mrt_dir;
};

std::string_view mrt_capture_shader_text();

// Records the copies (and the MRT packing pass) into the frame's encoder.
FrameCapture capture_readback_record(const gpu::Device& device, gpu::CommandEncoder& encoder, const gpu::Texture& frame,
                                     const std::vector<CaptureSource>& quality_sources, const MrtSources* mrt,
                                     const CaptureRequest& request);

// One pending mapping per readback, in order; each slot is filled by its mapping callback.
struct PendingMap {
    std::shared_ptr<std::optional<bool>> result = std::make_shared<std::optional<bool>>();
};
std::vector<PendingMap> capture_readback_requests(std::vector<CaptureReadback>& readbacks);

// The MRT files: four "{name}.raw" attachments and "scene-mrt.json". Writes nothing and prints the
// byte-count message when the mapped size is not width x height x 20.
struct MrtAttachmentEntry {
    std::string name;
    std::string format;
    uint32_t bytes_per_pixel = 0;
    uint64_t byte_count = 0;
    uint64_t fnv1a64 = 0;
};
std::string mrt_manifest_text(uint32_t width, uint32_t height, const std::vector<MrtAttachmentEntry>& entries);
// The writer is replaceable so a test can make one attachment's write fail.
using CaptureFileWriter =
    std::function<bool(const std::string& path, std::span<const uint8_t> bytes, std::string& error)>;
bool capture_file_write(const std::string& path, std::span<const uint8_t> bytes, std::string& error);
void mrt_capture_files_write(const std::string& dir, std::span<const uint8_t> mapped, uint32_t width, uint32_t height,
                             const CaptureFileWriter& writer = capture_file_write);

// The servicing that replaces the frame's ordinary submission: submits the encoder, waits,
// writes the screenshot (taking the path), the quality-capture files and the MRT files; then
// clears the requests (the screenshot flag, both directories).
struct VsmCaptureFiles {
    std::vector<std::pair<std::string, VsmDebugImage>> images;
    std::string report;
};
struct CaptureRequests {
    std::optional<std::string>* screenshot_path = nullptr;
    bool* screenshot_requested = nullptr;
    std::optional<std::string>* quality_dir = nullptr;
    std::optional<std::string>* mrt_dir = nullptr;
    // Virtual-shadow files of a quality capture: written only when there are images.
    const VsmCaptureFiles* vsm = nullptr;
};
void capture_service(const gpu::Device& device, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                     FrameCapture& capture, const CaptureRequests& requests);

struct FramePassContext;
struct Renderer;
// The frame's capture pass: with a screenshot pending, the copy of the output into the record.
void capture_readback_body(FramePassContext& ctx);
// The 3D frame's submission when the capture pass left a record: the servicing of the renderer's
// screenshot request in place of the ordinary submit.
void capture_frame_service(Renderer& r, gpu::CommandEncoder& encoder, FrameCapture& capture);

}  // namespace alder
