/*
 * Builds GPU textures from RGBA8 pixels, cooked DDS data or block-compressed levels. Registration
 * checks its input first, then creates the texture, uploads the levels, makes a bind group, adds
 * an entry to the global table and appends to the four parallel lists, whose position is the index
 * handed back. texture_store_init has to run first, on an empty store, so that index 0 is the
 * white texture and can double as the failure value. Registered textures use formats without
 * hardware sRGB decoding, and their global entry records the encoding instead.
 * compressed_texture_create hands its result to the caller and leaves the store alone.
 */
#include "engine/renderer/textures/texture_store.hpp"

#include <algorithm>
#include <cstdio>

#include "engine/renderer/textures/compressed_texture.hpp"
#include "platform/image/dds.hpp"
#include "engine/renderer/textures/alpha_coverage.hpp"
#include "engine/renderer/textures/material_indirection.hpp"

namespace alder {

namespace {

// CopyDst lets write_level fill a texture after creation and lets atlas_replace overwrite one in
// place; TextureBinding lets bind groups sample it.
constexpr gpu::TextureUsage kUsage = gpu::TextureUsage::CopyDst | gpu::TextureUsage::TextureBinding;

// True when the pixels cover width x height RGBA8 texels; otherwise prints one line.
bool rgba_extent_ok(const char* what, uint32_t width, uint32_t height, const uint8_t* pixels, size_t byte_length) {
    // A zero side is turned away silently; only a null or short buffer prints the line.
    if (width == 0 || height == 0) return false;
    // Widened before multiplying: 32768 x 32768 x 4 is 4294967296, which would wrap to 0 in 32
    // bits and let an empty buffer pass.
    const uint64_t need = uint64_t(width) * height * 4;
    if (pixels != nullptr && byte_length >= need) return true;
    std::fprintf(stderr, "alder: %s of %ux%u needs %llu bytes, got %zu; not registered\n", what, width, height,
                 static_cast<unsigned long long>(need), pixels ? byte_length : size_t(0));
    return false;
}

// True when the device can hold a 2D texture of this size; otherwise prints one line.
bool fits_device(const TextureContext& r, const char* what, uint32_t width, uint32_t height) {
    const uint32_t limit = r.device.limits().max_texture_dimension_2d;
    if (width <= limit && height <= limit) return true;
    std::fprintf(stderr, "alder: %s of %ux%u exceeds the device's 2D texture limit %u; not registered\n", what, width,
                 height, limit);
    return false;
}

// Binding 0 is the texture and binding 1 the sampler, so texture_layout has to declare them in
// that order. The sampler is fixed once the group exists; changing the filter takes a new group.
gpu::BindGroup make_bind_group(const TextureContext& r, const char* label, const gpu::Texture& texture,
                               const gpu::Sampler& s) {
    gpu::BindGroupDescriptor d{.label = label, .layout = r.texture_layout};
    d.entries.push_back({.binding = 0, .texture_view = texture.create_view()});
    d.entries.push_back({.binding = 1, .sampler = s});
    return r.device.create_bind_group(d);
}

// Returns identifier 0, the fallback, while the global table does not exist. The entry gets a view
// of its own, separate from the one in the bind group.
ResourceId register_global(const TextureContext& r, const gpu::Texture& texture, uint32_t width, uint32_t height,
                           uint32_t levels, uint8_t color_space, uint8_t semantic) {
    if (!r.texture_store.global_table) return 0;
    GlobalTextureEntry e{.view = texture.create_view(),
                         .width = width,
                         .height = height,
                         .mip_level_count = levels,
                         .hardware_decode = 0,
                         .bindless_visible = 1,
                         .color_space = color_space,
                         .semantic = semantic};
    return global_texture_register(*r.texture_store.global_table, std::move(e));
}

// Pushes to all four lists together, which keeps position i of each on the same texture. The index
// is the length before the push: with only the white texture present, the next one gets 1.
uint32_t append(TextureStore& s, gpu::BindGroup bg, gpu::Texture texture, uint32_t w, uint32_t h, ResourceId id) {
    const uint32_t index = static_cast<uint32_t>(s.bind_groups.size());
    s.bind_groups.push_back(std::move(bg));
    s.textures.push_back(std::move(texture));
    s.sizes.push_back({w, h});
    s.global_ids.push_back(id);
    return index;
}

// Reads exactly width x height x 4 bytes from pixels, so the caller must have checked the buffer's
// length; bytes beyond that are ignored.
gpu::Texture create_one_level(const TextureContext& r, const char* label, uint32_t width, uint32_t height,
                              const uint8_t* pixels) {
    return r.device.create_texture_with_data(r.queue,
                                             {.label = label,
                                              .size = {width, height, 1},
                                              .mip_level_count = 1,
                                              .format = gpu::TextureFormat::Rgba8Unorm,
                                              .usage = kUsage},
                                             pixels, size_t(width) * height * 4);
}

// Rows are counted in blocks for compressed formats, while w and h are in texels. Data is tightly
// packed from offset 0, with no padding between rows.
void write_level(const TextureContext& r, const gpu::Texture& t, uint32_t level, const uint8_t* data, size_t size,
                 uint32_t bytes_per_row, uint32_t rows, uint32_t w, uint32_t h) {
    r.queue.write_texture({.texture = t, .mip_level = level}, data, size,
                          {.offset = 0, .bytes_per_row = bytes_per_row, .rows_per_image = rows}, {w, h, 1});
}

// Rounds up, so a partly covered block counts as a whole one: 6 texels in blocks of 4 give (6 + 3)
// / 4 = 2.
uint32_t div_up(uint32_t v, uint32_t d) { return (v + d - 1) / d; }

}  // namespace

// A normal map is linear whatever srgb says. The flags (normal_map, srgb) map to colour space and
// semantic as follows: (true, either) gives 1 and 1, (false, true) gives 0 and 0, (false, false)
// gives 1 and 2.
uint8_t texture_color_space(bool normal_map, bool srgb) { return (normal_map || !srgb) ? 1 : 0; }
uint8_t texture_semantic(bool normal_map, bool srgb) { return normal_map ? 1 : (!srgb ? 2 : 0); }

std::optional<TextureSize> texture_store_size(const TextureStore& store, uint32_t index) {
    if (index >= store.sizes.size()) return std::nullopt;
    return store.sizes[index];
}

void texture_store_init(const TextureContext& r, gpu::Texture white_texture, gpu::BindGroup white_texture_bg) {
    TextureStore& s = r.texture_store;
    // The view is taken before the texture is moved into the store, because white_texture is
    // unusable after that.
    gpu::TextureView white_view = white_texture.create_view();
    append(s, std::move(white_texture_bg), std::move(white_texture), 1, 1, 0);
    s.global_table = global_material_indirection_create(r.device);
    global_material_set_fallbacks(*s.global_table, std::move(white_view), r.alder_sampler);
    s.linear_sampler_id = global_sampler_register(*s.global_table, r.alder_sampler);
    s.nearest_sampler_id = global_sampler_register(*s.global_table, r.alder_nearest_sampler);
    // Flushed last, after the fallbacks are set and both samplers are registered.
    global_material_indirection_flush(*s.global_table, r.queue);
}

// For a normal map, coverage_mode, alpha_cutoff and srgb have no effect: it uses its own mip
// filter, and its colour space and semantic ignore srgb.
uint32_t register_texture(const TextureContext& r, uint32_t width, uint32_t height, const uint8_t* pixels,
                          size_t byte_length, bool normal_map, bool srgb, uint32_t coverage_mode, float alpha_cutoff) {
    if (!rgba_extent_ok("texture upload", width, height, pixels, byte_length) ||
        !fits_device(r, "texture upload", width, height))
        return 0;
    const uint32_t levels = mip_level_count(width, height);
    const MipChain chain = normal_map ? normal_mip_chain(width, height, pixels, byte_length, levels)
                                      : alpha_coverage_mip_chain(width, height, pixels, byte_length, levels,
                                                                 coverage_mode, alpha_cutoff, srgb);
    gpu::Texture texture;
    if (levels > 1) {
        texture = r.device.create_texture({.label = "registered_texture",
                                           .size = {width, height, 1},
                                           .mip_level_count = levels,
                                           .format = gpu::TextureFormat::Rgba8Unorm,
                                           .usage = kUsage});
        uint32_t w = width, h = height;
        // The chain includes level 0, so the caller's pixels are not uploaded directly. Sides
        // halve but stop at 1, as an 8x4 image shows: 8x4, 4x2, 2x1 and 1x1, taking 128, 32, 8 and
        // 4 bytes.
        for (uint32_t i = 0; i < chain.levels; ++i) {
            write_level(r, texture, i, chain.bytes.data() + chain.offsets[i], size_t(w) * h * 4, w * 4, h, w, h);
            w = std::max(1u, w / 2);
            h = std::max(1u, h / 2);
        }
    } else {
        texture = create_one_level(r, "registered_texture", width, height, chain.bytes.data());
    }
    gpu::BindGroup bg = make_bind_group(r, "texture_bg", texture, r.alder_sampler);
    const ResourceId id = register_global(r, texture, width, height, levels, texture_color_space(normal_map, srgb),
                                          texture_semantic(normal_map, srgb));
    // The move into the store comes last, since the bind group and the global entry are both made
    // from this texture.
    return append(r.texture_store, std::move(bg), std::move(texture), width, height, id);
}

// An empty result means the data cannot be uploaded unchanged, and texture_file_register then
// tries decoding it. Nothing has been created or appended at that point.
std::optional<uint32_t> register_cooked_texture(const TextureContext& r, const image::DdsImage& dds, bool normal_map) {
    using image::DdsFormat;
    bool bc7 = false, srgb = false;
    // The sRGB variants share the Unorm GPU format with the linear ones; the flag survives only in
    // the colour space and semantic of the global entry.
    switch (dds.format) {
        case DdsFormat::Rgba8Unorm: break;
        case DdsFormat::Rgba8Srgb: srgb = true; break;
        case DdsFormat::Bc7Unorm: bc7 = true; break;
        case DdsFormat::Bc7Srgb: bc7 = srgb = true; break;
        default: return std::nullopt;
    }
    if (bc7 && !r.device.features().contains(gpu::Feature::TextureCompressionBc)) return std::nullopt;
    // Too large for the device: the decoding fallback reports it.
    const uint32_t limit = r.device.limits().max_texture_dimension_2d;
    if (dds.width == 0 || dds.height == 0 || dds.width > limit || dds.height > limit) return std::nullopt;
    // A file that lists zero levels still holds its base image, so it counts as one.
    const uint32_t levels = std::max(1u, dds.levels);
    // RGBA8 is treated as 1x1 blocks of 4 bytes, so the same size arithmetic serves both formats.
    const uint32_t block = bc7 ? 4 : 1, block_bytes = bc7 ? 16 : 4;
    // The device takes whole blocks at level 0 and no more levels than a 2D chain has (a volume file
    // may list more); anything else is left to the decoding fallback.
    if (dds.width % block != 0 || dds.height % block != 0 || levels > mip_level_count(dds.width, dds.height))
        return std::nullopt;
    // Every level is checked before anything is created.
    std::vector<std::span<const uint8_t>> data;
    for (uint32_t i = 0; i < levels; ++i) {
        const auto level = image::dds_level_data(dds, 0, 0, i);
        // Level sizes are halved in texels first and only then rounded up to blocks. A 12x8 BC7
        // image has 3x2 blocks (96 bytes) at level 0, and its 6x4 level 1 has 2x1 blocks (32
        // bytes).
        const uint32_t bx = div_up(std::max(1u, dds.width >> i), block),
                       by = div_up(std::max(1u, dds.height >> i), block);
        if (!level || level->size() < size_t(bx) * by * block_bytes) return std::nullopt;
        // These are spans, not copies, so the DDS bytes must stay in place until the upload loop
        // below is done.
        data.push_back(*level);
    }
    gpu::Texture texture =
        r.device.create_texture({.label = bc7 ? "cooked_bc7" : "cooked_rgba8",
                                 .size = {dds.width, dds.height, 1},
                                 .mip_level_count = levels,
                                 .format = bc7 ? gpu::TextureFormat::Bc7RgbaUnorm : gpu::TextureFormat::Rgba8Unorm,
                                 .usage = kUsage});
    for (uint32_t i = 0; i < levels; ++i) {
        const uint32_t bx = div_up(std::max(1u, dds.width >> i), block),
                       by = div_up(std::max(1u, dds.height >> i), block);
        // The copy extent is given in whole blocks and may exceed the level's nominal size: the
        // 6x4 level of a 12x8 BC7 image is written as 8x4 with 32 bytes per row.
        write_level(r, texture, i, data[i].data(), size_t(bx) * by * block_bytes, bx * block_bytes, by, bx * block,
                    by * block);
    }
    gpu::BindGroup bg = make_bind_group(r, bc7 ? "cooked_bc7_bg" : "cooked_rgba8_bg", texture, r.alder_sampler);
    const ResourceId id = register_global(r, texture, dds.width, dds.height, levels,
                                          texture_color_space(normal_map, srgb), texture_semantic(normal_map, srgb));
    return append(r.texture_store, std::move(bg), std::move(texture), dds.width, dds.height, id);
}

uint32_t atlas_register(const TextureContext& r, uint32_t width, uint32_t height, const uint8_t* pixels,
                        size_t byte_length) {
    if (!rgba_extent_ok("atlas upload", width, height, pixels, byte_length) ||
        !fits_device(r, "atlas upload", width, height))
        return 0;
    // The pixels go up untouched as a single level, with no mip filtering to blend neighbouring
    // glyphs.
    gpu::Texture texture = create_one_level(r, "atlas_no_mips", width, height, pixels);
    gpu::BindGroup bg = make_bind_group(r, "atlas_bg", texture, r.alder_sampler);
    // One level, sRGB-encoded colour (0) and the atlas semantic (5); atlas_replace has to register
    // with the same values.
    const ResourceId id = register_global(r, texture, width, height, 1, 0, 5);
    return append(r.texture_store, std::move(bg), std::move(texture), width, height, id);
}

// Changes what a texture index shows without changing the index. An index outside the store, or
// input that fails the checks, leaves the old atlas in place.
void atlas_replace(const TextureContext& r, uint32_t index, uint32_t width, uint32_t height, const uint8_t* pixels,
                   size_t byte_length) {
    TextureStore& s = r.texture_store;
    if (index >= s.textures.size()) return;
    if (!rgba_extent_ok("atlas replacement", width, height, pixels, byte_length) ||
        !fits_device(r, "atlas replacement", width, height))
        return;
    const uint64_t bytes = uint64_t(width) * height * 4;
    // With the same size and an exact byte count, the texture is overwritten and its bind group
    // and global identifier stay valid. A 64x64 atlas takes this route with 16384 bytes; a longer
    // buffer goes through the rebuild below.
    if (index < s.sizes.size() && s.sizes[index].width == width && s.sizes[index].height == height &&
        byte_length == bytes) {
        write_level(r, s.textures[index], 0, pixels, size_t(bytes), width * 4, height, width, height);
        return;
    }
    gpu::Texture texture = create_one_level(r, "atlas_replaced", width, height, pixels);
    gpu::BindGroup bg = make_bind_group(r, "atlas_replaced_bg", texture, r.alder_sampler);
    // The replacement is registered before the old entry is released, and the texture gets a newly
    // issued global identifier even though its index stays.
    const ResourceId id = register_global(r, texture, width, height, 1, 0, 5);
    // Identifier 0 is the shared fallback rather than an entry of this texture, so there is
    // nothing to release for it.
    if (index < s.global_ids.size() && s.global_table && s.global_ids[index] != 0)
        global_texture_release(*s.global_table, r.queue, s.global_ids[index]);
    s.textures[index] = std::move(texture);
    if (index < s.bind_groups.size()) s.bind_groups[index] = std::move(bg);
    if (index < s.sizes.size()) s.sizes[index] = {width, height};
    if (index < s.global_ids.size()) s.global_ids[index] = id;
}

// Only the bind group is rebuilt, around the same texture; the global entry and its identifier are
// untouched. Any nonzero filter selects nearest.
void texture_refilter_bind_group(const TextureContext& r, uint32_t index, uint8_t filter) {
    TextureStore& s = r.texture_store;
    if (index >= s.textures.size() || index >= s.bind_groups.size()) return;
    const gpu::Sampler& sampler = filter != 0 ? r.alder_nearest_sampler : r.alder_sampler;
    s.bind_groups[index] = make_bind_group(r, "texture_bg_refiltered", s.textures[index], sampler);
}

// The result gets no texture index and no global identifier; the caller owns the texture, view and
// bind group. Missing device support, an unknown ASTC block size or unsuitable data gives an empty
// result before any GPU object is made.
std::optional<CompressedTexture> compressed_texture_create(const TextureContext& r, const CompressedImage& image) {
    const gpu::Features features = r.device.features();
    gpu::TextureFormat format;
    uint32_t bw, bh;
    if (image.bc7) {
        if (!features.contains(gpu::Feature::TextureCompressionBc)) return std::nullopt;
        format = gpu::TextureFormat::Bc7RgbaUnorm;
        bw = bh = 4;
    } else {
        const auto astc = gpu::astc_format(image.block_width, image.block_height, false);
        if (!astc || !features.contains(gpu::Feature::TextureCompressionAstc)) return std::nullopt;
        format = *astc;
        bw = image.block_width;
        bh = image.block_height;
    }
    if (image.width == 0 || image.height == 0 || image.levels.empty() ||
        !fits_device(r, "compressed texture", image.width, image.height))
        return std::nullopt;
    const uint32_t levels = static_cast<uint32_t>(image.levels.size());
    // The device takes whole blocks at level 0.
    if (image.width % bw != 0 || image.height % bh != 0) return std::nullopt;
    for (uint32_t i = 0; i < levels; ++i) {
        const uint32_t bx = div_up(std::max(1u, image.width >> i), bw),
                       by = div_up(std::max(1u, image.height >> i), bh);
        // BC7 and ASTC both store 16 bytes per block, whatever the block's footprint. A 12x12
        // image in 6x6 blocks needs 2 x 2 x 16 = 64 bytes at level 0 and 16 at level 1.
        if (image.levels[i].size() < size_t(bx) * by * 16) return std::nullopt;
    }
    CompressedTexture out;
    out.texture = r.device.create_texture({.label = "compressed_texture",
                                           .size = {image.width, image.height, 1},
                                           .mip_level_count = levels,
                                           .format = format,
                                           .usage = kUsage});
    for (uint32_t i = 0; i < levels; ++i) {
        const uint32_t bx = div_up(std::max(1u, image.width >> i), bw),
                       by = div_up(std::max(1u, image.height >> i), bh);
        // Uploads only the bytes the level's blocks need, with the extent rounded up to whole
        // blocks: a 3x3 level in 6x6 blocks is written as 6x6.
        write_level(r, out.texture, i, image.levels[i].data(), size_t(bx) * by * 16, 16 * bx, by, bw * bx, bh * by);
    }
    out.view = out.texture.create_view();
    out.bind_group = make_bind_group(r, "compressed_texture_bg", out.texture, r.alder_sampler);
    return out;
}

}  // namespace alder
