/*
 * Copies rendered textures back to the CPU and writes them out as a screenshot, PNG images,
 * metrics and raw attachment dumps. capture_readback_record adds the copy commands to the frame's
 * encoder and returns the staging buffers; capture_service then submits that encoder, maps the
 * buffers, waits, and writes the files. The pixel converters and text builders in between work on
 * plain bytes and need no device. File failures are reported on stderr and mostly skip just the
 * item concerned, while a buffer smaller than its layout goes to stop.
 */
#include "engine/renderer/frame/capture.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "base/half_float.hpp"
#include "base/stop.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"
#include "engine/renderer/frame/frame_2d.hpp"

namespace alder {
namespace frame_wgsl {
extern const std::string_view mrt_capture;
}  // namespace frame_wgsl

namespace {

// The memcpy avoids an unaligned or wrongly typed read from the byte buffer.
uint16_t load_u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
float load_f32(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

// The rows must hold what the layout says; only buffers of the capture pass reach here.
void check_layout(std::span<const uint8_t> bytes, uint32_t width, uint32_t height, uint32_t bpr, uint32_t bpt) {
    // Besides accepting empty images, this keeps height - 1 from wrapping around at 0.
    if (height == 0 || width == 0) return;
    // The last row needs no padding: 100 by 10 texels of 4 bytes at a pitch of 512 need 512 * 9 +
    // 400 = 5008 bytes, not 5120.
    const uint64_t need = uint64_t(bpr) * (height - 1) + uint64_t(width) * bpt;
    if (bytes.size() < need || bpr < uint64_t(width) * bpt) {
        stop("capture rows hold what their layout requires");
    }
}

uint8_t unit_to_byte(double v) {
    // Adding 0.5 before the truncating cast rounds to nearest, so 0.5 gives 128. Clamp lets NaN
    // through, so callers must filter it out first.
    const double b = std::clamp(v * 255.0 + 0.5, 0.0, 255.0);
    return static_cast<uint8_t>(b);
}

std::string hex16(uint64_t v) {
    // Sixteen digits plus the terminator; the zero padding keeps the length fixed.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

uint64_t fnv1a64(std::span<const uint8_t> bytes) {
    // An empty span returns this start value. The multiply is meant to wrap at 64 bits, which
    // unsigned arithmetic defines.
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

}  // namespace

uint32_t capture_row_pitch(uint32_t width, uint32_t bytes_per_texel) {
    // Texture-to-buffer copies need a row pitch that is a multiple of 256. A width of 100 at 4
    // bytes is 400 and becomes 512, while a width of 64 is exactly 256 and stays. The 64-bit
    // product can't overflow.
    const uint64_t tight = uint64_t(width) * bytes_per_texel;
    return static_cast<uint32_t>((tight + 255) / 256 * 256);
}

std::vector<uint8_t> quality_capture_hdr_to_rgb8(std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                                                 uint32_t bpr) {
    check_layout(bytes, width, height, bpr, 8);
    // The output has no row padding, unlike the input, so the two sides use different offsets.
    std::vector<uint8_t> out(size_t(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c) {
                // A texel is four half floats in 8 bytes; only the first three are read.
                float v = f16_to_f32(load_u16(bytes.data() + size_t(y) * bpr + size_t(x) * 8 + c * 2));
                // Written as a negated test so that NaN becomes black along with negative values.
                if (!(v >= 0.0f)) v = 0.0f;
                // The curve's limit at infinity is above 1: white.
                float t = std::isinf(v) ? 1.0f : v * (2.51f * v + 0.03f) / (v * (2.43f * v + 0.59f) + 0.14f);
                // For large inputs the curve tends to 2.51 / 2.43, which is above 1, so it has to
                // be cut off.
                t = std::min(t, 1.0f);
                // Encodes the linear result as sRGB. An input of 1.0 leaves the curve as about
                // 0.804, is encoded to about 0.908 and is stored as 232.
                const float s = t <= 0.0031308f ? 12.92f * t : 1.055f * std::pow(t, 0.41666666f) - 0.055f;
                out[(size_t(y) * width + x) * 3 + c] = unit_to_byte(s);
            }
    return out;
}

std::vector<uint8_t> quality_capture_depth_to_rgb8(std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                                                   uint32_t bpr) {
    check_layout(bytes, width, height, bpr, 4);
    // Flips depth so that 0 is the far end; larger values are nearer.
    auto g_at = [&](uint32_t x, uint32_t y) {
        const float d = load_f32(bytes.data() + size_t(y) * bpr + size_t(x) * 4);
        return 1.0f - std::clamp(d, 0.0f, 1.0f);
    };
    // This first pass finds the range of the covered pixels only. If there are none, lo stays
    // infinite, but the second pass then never uses it.
    float lo = std::numeric_limits<float>::infinity(), hi = 0.0f;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const float g = g_at(x, y);
            if (g > 1e-7f) {
                lo = std::min(lo, g);
                hi = std::max(hi, g);
            }
        }
    std::vector<uint8_t> out(size_t(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const float g = g_at(x, y);
            uint8_t grey = 0;
            // A NaN depth counts as the clear value.
            if (g > 1e-7f) {
                // Stretches the covered range over the full grey scale. With lo 0.125 and hi
                // 0.625, a value of 0.25 gives t = 0.25, whose square root 0.5 is stored as 128.
                // The lower bound on the divisor avoids 0 / 0 when the covered pixels share one
                // depth; t is then 0.
                const float t = std::clamp((g - lo) / std::max(hi - lo, 1e-7f), 0.0f, 1.0f);
                grey = unit_to_byte(std::sqrt(t));
            }
            uint8_t* p = &out[(size_t(y) * width + x) * 3];
            p[0] = p[1] = p[2] = grey;
        }
    return out;
}

std::vector<uint8_t> quality_capture_rgba8_to_rgb8(std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                                                   uint32_t bpr) {
    check_layout(bytes, width, height, bpr, 4);
    // Drops the fourth byte of each texel and keeps the other three as stored, with no colour
    // conversion.
    std::vector<uint8_t> out(size_t(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            std::memcpy(&out[(size_t(y) * width + x) * 3], bytes.data() + size_t(y) * bpr + x * 4, 3);
    return out;
}

std::string quality_capture_hdr_metrics(std::span<const uint8_t> bytes, uint32_t width, uint32_t height, uint32_t bpr) {
    check_layout(bytes, width, height, bpr, 8);
    // lum keeps an entry for each pixel, finite or not, because the outlier search needs
    // positions; kept holds just the finite values, for the mean, maximum and percentiles.
    std::vector<double> lum(size_t(width) * height);
    std::vector<double> kept;
    kept.reserve(lum.size());
    uint64_t non_finite = 0, non_finite_alpha = 0, hits = 0;
    double max_alpha = 0.0;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = bytes.data() + size_t(y) * bpr + size_t(x) * 8;
            const double r = f16_to_f32(load_u16(p)), g = f16_to_f32(load_u16(p + 2)), b = f16_to_f32(load_u16(p + 4));
            const double a = f16_to_f32(load_u16(p + 6));
            double l = 0.2126 * r + 0.7152 * g + 0.0722 * b;
            // An infinite or NaN colour channel makes the weighted sum non-finite too, so this one
            // test covers all three.
            if (!std::isfinite(l)) {
                ++non_finite;
            } else {
                // Negative luminance counts as 0 in both lists.
                l = std::max(l, 0.0);
                kept.push_back(l);
            }
            lum[size_t(y) * width + x] = l;
            // Alpha is judged apart from colour, so one pixel can add to both non-finite counters.
            if (std::isfinite(a)) {
                max_alpha = std::max(max_alpha, a);
                if (a > 0.1) ++hits;
            } else {
                ++non_finite_alpha;
            }
        }
    // The percentile lookup and kept.back() as the maximum both depend on this ascending order.
    std::sort(kept.begin(), kept.end());
    const size_t n = kept.size();
    double sum = 0.0;
    for (double v : kept) sum += v;
    // With no finite pixel this divides 0 by 1 and reports a mean of 0 instead of NaN.
    const double mean = sum / double(std::max<size_t>(n, 1));
    const double mx = n ? kept.back() : 0.0;
    const double k = n ? double(n - 1) : 0.0;
    auto at = [&](double q) {
        // Takes the nearest rank without interpolating: for 1000 values, 0.99 * 999 = 989.01 picks
        // index 989. With no values the index is 0, fails the check below and gives 0.
        const size_t i = static_cast<size_t>(std::round(q * k));
        return i < n ? kept[i] : 0.0;
    };
    uint64_t outliers = 0;
    // Border pixels are left out because the test needs all eight neighbours. Writing y + 1 <
    // height, not y < height - 1, keeps a height of 0 from wrapping.
    for (uint32_t y = 1; y + 1 < height; ++y)
        for (uint32_t x = 1; x + 1 < width; ++x) {
            const double l = lum[size_t(y) * width + x];
            if (!std::isfinite(l) || !(l > 4.0)) continue;
            double m = 0.0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    if (!dx && !dy) continue;
                    // Adding -1 to an unsigned coordinate wraps round to the coordinate minus one,
                    // which is valid since x and y start at 1.
                    const double v = lum[size_t(y + dy) * width + (x + dx)];
                    if (std::isfinite(v) && v > 0.0) m = std::max(m, v);
                }
            // The brightest finite neighbour counts as at least 1. A pixel of 10 beside a
            // brightest neighbour of 2 is an outlier (10 > 8); beside a neighbour of 3 it is not
            // (10 < 12).
            if (l > 4.0 * std::max(m, 1.0)) ++outliers;
        }
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "{\n  \"width\": %u,\n  \"height\": %u,\n  \"finite_pixels\": %zu,\n  \"non_finite_pixels\": %llu,\n"
                  "  \"non_finite_alpha\": %llu,\n  \"mean_luminance\": %.9f,\n  \"max_luminance\": %.9f,\n"
                  "  \"p99_luminance\": %.9f,\n  \"p999_luminance\": %.9f,\n  \"max_alpha\": %.9f,\n"
                  "  \"hit_alpha_pixels\": %llu,\n  \"isolated_local_outliers\": %llu,\n"
                  "  \"outlier_rule\": \"luma > 4 and > 4x every 3x3 neighbor\"\n}\n",
                  width, height, n, static_cast<unsigned long long>(non_finite),
                  static_cast<unsigned long long>(non_finite_alpha), mean, mx, at(0.99), at(0.999), max_alpha,
                  static_cast<unsigned long long>(hits), static_cast<unsigned long long>(outliers));
    return buf;
}

std::string_view mrt_capture_shader_text() { return frame_wgsl::mrt_capture; }

// Only records commands: the staging buffers hold no pixels until capture_service has submitted
// the encoder. The frame copy is recorded on each call, while the quality and MRT parts depend on
// their directory being set in the request.
FrameCapture capture_readback_record(const gpu::Device& device, gpu::CommandEncoder& encoder, const gpu::Texture& frame,
                                     const std::vector<CaptureSource>& quality_sources, const MrtSources* mrt,
                                     const CaptureRequest& request) {
    FrameCapture cap;
    cap.frame_width = frame.width();
    cap.frame_height = frame.height();
    cap.frame_format = frame.format();
    // The frame is taken to have 4 bytes per texel, whatever its format; the format is kept so
    // that the channels can be sorted out when the screenshot is made.
    cap.frame_bytes_per_row = capture_row_pitch(cap.frame_width, 4);
    cap.frame_staging = device.create_buffer({.label = "screenshot_staging",
                                              .size = uint64_t(cap.frame_bytes_per_row) * cap.frame_height,
                                              .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
    encoder.copy_texture_to_buffer({.texture = frame},
                                   {.buffer = cap.frame_staging, .layout = {.bytes_per_row = cap.frame_bytes_per_row}},
                                   {cap.frame_width, cap.frame_height, 1});

    if (request.quality_dir) {
        cap.quality_dir = request.quality_dir;
        for (const CaptureSource& s : quality_sources) {
            // Skipped sources leave no gap, so readbacks can be shorter than the source list; each
            // entry therefore carries its own name and kind.
            if (!s.texture) continue;
            CaptureReadback rb;
            rb.name = s.name;
            rb.kind = s.kind;
            rb.width = s.texture.width();
            rb.height = s.texture.height();
            // Kind 0 is a texture of four half floats, kind 1 is depth, and the rest are 4-byte
            // colour. quality_files_write picks its converter by the same numbers, so both places
            // must change together.
            const uint32_t bpt = s.kind == 0 ? 8 : 4;
            rb.bytes_per_row = capture_row_pitch(rb.width, bpt);
            rb.buffer = device.create_buffer({.label = "alder_quality_intermediate_readback",
                                              .size = uint64_t(rb.bytes_per_row) * rb.height,
                                              .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
            // The z origin selects the array layer, and a depth texture must be copied by its
            // depth aspect alone.
            encoder.copy_texture_to_buffer(
                {.texture = s.texture,
                 .origin = {0, 0, s.layer},
                 .aspect = s.kind == 1 ? gpu::TextureAspect::DepthOnly : gpu::TextureAspect::All},
                {.buffer = rb.buffer, .layout = {.bytes_per_row = rb.bytes_per_row}}, {rb.width, rb.height, 1});
            cap.readbacks.push_back(std::move(rb));
        }
    }

    if (request.mrt_dir && mrt && mrt->hdr) {
        cap.mrt_dir = request.mrt_dir;
        const uint32_t w = mrt->hdr.width(), h = mrt->hdr.height();
        // Each pixel takes a 20-byte record. If the product would overflow, the size saturates at
        // the maximum instead of wrapping to a small number. mrt_capture_files_write computes its
        // expected size by the same formula, so the two must agree.
        const uint64_t pixels = uint64_t(w) * h;
        const uint64_t size =
            pixels > std::numeric_limits<uint64_t>::max() / 20 ? std::numeric_limits<uint64_t>::max() : pixels * 20;
        cap.mrt_width = w;
        cap.mrt_height = h;
        // Two buffers are needed because a mappable buffer can't also be a storage buffer: the
        // shader writes this one, and the staging buffer is the one that gets mapped.
        cap.mrt_packed = device.create_buffer({.label = "alder_mrt_capture_packed",
                                               .size = size,
                                               .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc});
        cap.mrt_staging = device.create_buffer({.label = "alder_mrt_capture_staging",
                                                .size = size,
                                                .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
        constexpr gpu::ShaderStage kC = gpu::ShaderStage::Compute;
        constexpr gpu::TextureSampleType kU = gpu::TextureSampleType::UnfilterableFloat;
        // The binding numbers here, in the bind group below and in the shader must match: four
        // input textures at 0 to 3 and the packed output at 4.
        gpu::BindGroupLayout layout = device.create_bind_group_layout(
            {.label = "alder_mrt_capture_layout",
             .entries = {layout_entry::texture(0, kC, kU), layout_entry::texture(1, kC, kU),
                         layout_entry::texture(2, kC, kU), layout_entry::texture(3, kC, kU),
                         layout_entry::storage(4, kC, false)}});
        gpu::BindGroup bg = device.create_bind_group({.label = "alder_mrt_capture_bind_group",
                                                      .layout = layout,
                                                      .entries = {{.binding = 0, .texture_view = mrt->hdr_view},
                                                                  {.binding = 1, .texture_view = mrt->material_view},
                                                                  {.binding = 2, .texture_view = mrt->velocity_view},
                                                                  {.binding = 3, .texture_view = mrt->albedo_view},
                                                                  {.binding = 4, .buffer = cap.mrt_packed}}});
        gpu::ShaderModule module = device.create_shader_module(
            {.label = "alder_mrt_capture_shader", .code = std::string(mrt_capture_shader_text())});
        gpu::PipelineLayout pl = device.create_pipeline_layout(
            {.label = "alder_mrt_capture_pipeline_layout", .bind_group_layouts = {layout}});
        // The pipeline, layouts and bind group are built anew for each MRT capture and held only
        // in locals; the returned record keeps just the two buffers.
        gpu::ComputePipeline pipeline = device.create_compute_pipeline(
            {.label = "alder_mrt_capture_pipeline", .layout = pl, .module = module, .entry_point = "cs_pack"});
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass({.label = "alder_mrt_capture_pass"});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, bg);
        // Rounds up so that a partial group at the right or bottom edge is still dispatched: a
        // width of 1366 gives 171 groups, covering 1368 pixels.
        pass.dispatch_workgroups((w + 7) / 8, (h + 7) / 8, 1);
        pass.end();
        // Buffer copies can't be recorded inside a compute pass, so this has to follow pass.end().
        encoder.copy_buffer_to_buffer(cap.mrt_packed, 0, cap.mrt_staging, 0, size);
    }
    return cap;
}

// The result has one entry per readback in the same order; quality_files_write pairs them by
// index.
std::vector<PendingMap> capture_readback_requests(std::vector<CaptureReadback>& readbacks) {
    std::vector<PendingMap> out;
    for (CaptureReadback& rb : readbacks) {
        PendingMap slot;
        if (!rb.buffer || rb.buffer.size() == 0) {
            stop("buffer slices can not be empty");
        }
        // The callback captures its own copy of this pointer, because slot itself is moved into
        // out below.
        auto result = slot.result;
        rb.buffer.map_async(gpu::MapMode::Read, 0, rb.buffer.size(), [result](gpu::MapAsyncStatus s, std::string_view) {
            *result = s == gpu::MapAsyncStatus::Success;
        });
        out.push_back(std::move(slot));
    }
    return out;
}

std::string mrt_manifest_text(uint32_t width, uint32_t height, const std::vector<MrtAttachmentEntry>& entries) {
    std::string joined;
    for (size_t i = 0; i < entries.size(); ++i) {
        const MrtAttachmentEntry& e = entries[i];
        // Putting the separator before each entry except the first avoids a trailing comma, which
        // JSON forbids. With no entries the array is simply empty.
        if (i) joined += ",\n";
        // The hash is written as a hex string because many JSON readers hold numbers as doubles,
        // which can't represent every 64-bit value.
        joined += "    {\"name\":\"" + e.name + "\",\"format\":\"" + e.format +
                  "\",\"bytes_per_pixel\":" + std::to_string(e.bytes_per_pixel) +
                  ",\"byte_count\":" + std::to_string(e.byte_count) + ",\"fnv1a64\":\"" + hex16(e.fnv1a64) + "\"}";
    }
    return "{\n  \"schema\":\"alder-mrt-capture-v1\",\n  \"width\":" + std::to_string(width) +
           ",\n  \"height\":" + std::to_string(height) +
           ",\n  \"row_order\":\"top-to-bottom\",\n  \"endianness\":\"little\",\n  \"attachments\":[\n" + joined +
           "\n  ]\n}\n";
}

bool capture_file_write(const std::string& path, std::span<const uint8_t> bytes, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    // Empty input still creates the file, or truncates an existing one, and counts as success.
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Saved at once, since fclose may overwrite errno.
    int err = ok ? 0 : errno;
    // Closing flushes buffered data, so a full disk may show up only here. An earlier write error
    // takes precedence over a close error.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) error = std::strerror(err);
    return ok;
}

void mrt_capture_files_write(const std::string& dir, std::span<const uint8_t> mapped, uint32_t width, uint32_t height,
                             const CaptureFileWriter& writer) {
    const uint64_t pixels = uint64_t(width) * height;
    const uint64_t expected =
        pixels > std::numeric_limits<uint64_t>::max() / 20 ? std::numeric_limits<uint64_t>::max() : pixels * 20;
    // A staging range that came back null arrives as an empty span and ends here for a non-empty
    // image, before any record is read.
    if (mapped.size() != expected) {
        std::fprintf(stderr, "alder: MRT capture byte count mismatch: expected %llu, got %llu\n",
                     static_cast<unsigned long long>(expected), static_cast<unsigned long long>(mapped.size()));
        return;
    }
    struct Attachment {
        const char* name;
        const char* format;
        uint32_t bpp;
        uint32_t offset;  // within the 20-byte record
    };
    // The offsets follow the packed record. The second attachment ends at byte 10 and the third
    // starts at 12, so bytes 10 and 11 belong to none of them; the last ends at 20.
    const Attachment attachments[4] = {{"hdr-scene", "rgba16float", 8, 0},
                                       {"material-properties", "rg8unorm", 2, 8},
                                       {"motion-vectors", "rg16float", 4, 12},
                                       {"albedo", "rgba8unorm", 4, 16}};
    std::vector<MrtAttachmentEntry> entries;
    for (const Attachment& a : attachments) {
        std::vector<uint8_t> bytes(size_t(pixels) * a.bpp);
        // Pulls one attachment out of the interleaved records: the albedo of pixel 3 is at 3 * 20
        // + 16 = 76, up to byte 79.
        for (uint64_t i = 0; i < pixels; ++i) std::memcpy(&bytes[i * a.bpp], mapped.data() + i * 20 + a.offset, a.bpp);
        const std::string path = (std::filesystem::path(dir) / (std::string(a.name) + ".raw")).string();
        std::string error;
        if (!writer(path, bytes, error)) {
            std::fprintf(stderr, "alder: MRT attachment write '%s' failed: %s\n", path.c_str(), error.c_str());
            // A failed attachment is left out of the manifest, and the others are still written.
            continue;
        }
        entries.push_back({a.name, a.format, a.bpp, bytes.size(), fnv1a64(bytes)});
    }
    const std::string manifest = mrt_manifest_text(width, height, entries);
    const std::string path = (std::filesystem::path(dir) / "scene-mrt.json").string();
    std::string error;
    // Written last, so the manifest lists only attachments whose write has already succeeded.
    if (!writer(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()),
                error)) {
        std::fprintf(stderr, "alder: MRT manifest write '%s' failed: %s\n", path.c_str(), error.c_str());
    }
}

namespace {

bool make_dir(const std::string& dir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The error code is tested, not the return value, because create_directories returns false
    // without an error when the directory already exists.
    if (ec) {
        error = ec.message();
        return false;
    }
    return true;
}

void vsm_files_write(const std::string& dir, const CaptureRequests& requests) {
    // Without images the report isn't written either.
    if (!requests.vsm || requests.vsm->images.empty()) return;
    std::string error;
    const std::string rpath = (std::filesystem::path(dir) / "virtual-shadow-report.json").string();
    const std::string report = requests.vsm->report + "\n";
    // A failed report write is only logged; the images still follow.
    if (!capture_file_write(rpath, std::span(reinterpret_cast<const uint8_t*>(report.data()), report.size()), error))
        std::fprintf(stderr, "alder: VSM debug report write '%s' failed: %s\n", rpath.c_str(), error.c_str());
    for (const auto& [name, image] : requests.vsm->images) {
        const auto png = png_encode_rgb8(image.width, image.height, image.rgb);
        if (!png) {
            std::fprintf(stderr, "alder: VSM debug PNG encode failed for '%s'\n", name.c_str());
            continue;
        }
        const std::string ppath = (std::filesystem::path(dir) / (name + ".png")).string();
        if (!capture_file_write(ppath, *png, error))
            std::fprintf(stderr, "alder: VSM debug write '%s' failed: %s\n", ppath.c_str(), error.c_str());
    }
}

// Returns false only when the directory can't be created, and capture_service then skips the
// virtual-shadow files as well. Failures of single images are logged and still return true.
bool quality_files_write(FrameCapture& cap, std::vector<PendingMap>& maps) {
    const std::string& dir = *cap.quality_dir;
    std::string error;
    if (!make_dir(dir, error)) {
        std::fprintf(stderr, "alder: cannot create quality capture directory '%s': %s\n", dir.c_str(), error.c_str());
        return false;
    }
    for (size_t i = 0; i < cap.readbacks.size(); ++i) {
        CaptureReadback& rb = cap.readbacks[i];
        // An empty result, meaning the callback has not run, counts as a failure just like an
        // explicit false.
        if (!maps[i].result->value_or(false)) {
            std::fprintf(stderr, "alder: intermediate '%s' readback failed\n", rb.name.c_str());
            continue;
        }
        const auto* p = static_cast<const uint8_t*>(rb.buffer.get_const_mapped_range());
        // A null range becomes an empty span, so check_layout stops on a non-empty image before
        // anything is read through the pointer.
        const std::span<const uint8_t> bytes(p, p ? rb.buffer.size() : 0);
        std::vector<uint8_t> rgb;
        // HDR sources also get a metrics file, computed from the raw half floats because the 8-bit
        // image has lost values above white. A failed metrics write doesn't hold back the image.
        if (rb.kind == 0) {
            const std::string metrics = quality_capture_hdr_metrics(bytes, rb.width, rb.height, rb.bytes_per_row);
            const std::string mpath = (std::filesystem::path(dir) / (rb.name + ".metrics.json")).string();
            if (!capture_file_write(
                    mpath, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(metrics.data()), metrics.size()),
                    error)) {
                std::fprintf(stderr, "alder: HDR metrics write '%s' failed: %s\n", mpath.c_str(), error.c_str());
            }
            rgb = quality_capture_hdr_to_rgb8(bytes, rb.width, rb.height, rb.bytes_per_row);
        } else if (rb.kind == 1) {
            rgb = quality_capture_depth_to_rgb8(bytes, rb.width, rb.height, rb.bytes_per_row);
        } else {
            rgb = quality_capture_rgba8_to_rgb8(bytes, rb.width, rb.height, rb.bytes_per_row);
        }
        // The mapped bytes are invalid from here on; rgb is an independent copy, so encoding can
        // follow.
        rb.buffer.unmap();
        const auto png = png_encode_rgb8(rb.width, rb.height, rgb);
        if (!png) {
            std::fprintf(stderr, "alder: intermediate '%s' PNG encode failed\n", rb.name.c_str());
            continue;
        }
        const std::string ppath = (std::filesystem::path(dir) / (rb.name + ".png")).string();
        if (!capture_file_write(ppath, *png, error)) {
            std::fprintf(stderr, "alder: intermediate write '%s' failed: %s\n", ppath.c_str(), error.c_str());
        }
    }
    return true;
}

}  // namespace

// Expects the encoder that capture_readback_record filled, and finishes it, so nothing more can be
// recorded into it afterwards.
void capture_service(const gpu::Device& device, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                     FrameCapture& cap, const CaptureRequests& requests) {
    // 1. Submit and request the mappings.
    queue.submit(encoder.finish());
    // Empty means no answer yet, and otherwise it says whether the mapping worked. The callback
    // shares ownership, so the value outlives this function if the callback does.
    auto frame_mapped = std::make_shared<std::optional<bool>>();
    if (cap.frame_staging) {
        // Mapping is requested only after the submit, because a buffer that is mapped or waiting
        // to be mapped can't be used by a submitted copy.
        cap.frame_staging.map_async(gpu::MapMode::Read, 0, cap.frame_staging.size(),
                                    [frame_mapped](gpu::MapAsyncStatus s, std::string_view) {
                                        *frame_mapped = s == gpu::MapAsyncStatus::Success;
                                    });
    }
    std::vector<PendingMap> maps = capture_readback_requests(cap.readbacks);
    auto mrt_mapped = std::make_shared<std::optional<bool>>();
    if (cap.mrt_staging) {
        cap.mrt_staging.map_async(
            gpu::MapMode::Read, 0, cap.mrt_staging.size(),
            [mrt_mapped](gpu::MapAsyncStatus s, std::string_view) { *mrt_mapped = s == gpu::MapAsyncStatus::Success; });
    }
    // 2. Wait for the device.
    device.poll(gpu::PollType::Wait);

    // 3. The screenshot.
    if (cap.frame_staging && frame_mapped->value_or(false)) {
        const auto* rows = static_cast<const uint8_t*>(cap.frame_staging.get_const_mapped_range());
        if (rows && requests.screenshot_path && *requests.screenshot_path) {
            // The path is copied first, since the reset on the next line destroys the string it
            // came from.
            const std::string path = **requests.screenshot_path;
            requests.screenshot_path->reset();
            const std::vector<uint8_t> rgb = screenshot_pixels_rgb(rows, cap.frame_width, cap.frame_height,
                                                                   cap.frame_bytes_per_row, cap.frame_format);
            screenshot_save(path, rgb, cap.frame_width, cap.frame_height);
        }
        // The unmap runs even when no path was set, and only after the pixels have been copied out
        // of the mapped range.
        cap.frame_staging.unmap();
    }

    // 4-5. Quality capture, then the virtual-shadow files beside it.
    if (cap.quality_dir && quality_files_write(cap, maps)) vsm_files_write(*cap.quality_dir, requests);

    // 6. MRT capture.
    if (cap.mrt_dir && cap.mrt_staging) {
        if (!mrt_mapped->value_or(false)) {
            std::fprintf(stderr, "alder: MRT qualification readback failed\n");
        } else {
            std::string error;
            if (!make_dir(*cap.mrt_dir, error)) {
                std::fprintf(stderr, "alder: cannot create MRT capture directory '%s': %s\n", cap.mrt_dir->c_str(),
                             error.c_str());
            } else {
                const auto* p = static_cast<const uint8_t*>(cap.mrt_staging.get_const_mapped_range());
                mrt_capture_files_write(*cap.mrt_dir, std::span<const uint8_t>(p, p ? cap.mrt_staging.size() : 0),
                                        cap.mrt_width, cap.mrt_height);
            }
            // Reached whether or not the directory could be made, since the mapping succeeded in
            // both cases.
            cap.mrt_staging.unmap();
        }
    }

    // 7. The requests are one-shot.
    if (requests.quality_dir) requests.quality_dir->reset();
    // Cleared whether or not the files were written, so a failed capture isn't repeated on the
    // next frame.
    if (requests.mrt_dir) requests.mrt_dir->reset();
    if (requests.screenshot_requested) *requests.screenshot_requested = false;
}

}  // namespace alder
