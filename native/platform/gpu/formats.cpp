// Format, feature and name tables.
#include "platform/gpu/internal.hpp"

namespace gpu {
namespace {

using detail::FormatInfo;
// These short names keep the table rows readable. F is also the value that plain() compares
// against to set filterable, and the default sample type in block().
constexpr auto F = TextureSampleType::Float;
constexpr auto U = TextureSampleType::Uint;
constexpr auto S = TextureSampleType::Sint;
// Used for the 32-bit float colour formats. Because it differs from F, plain() marks them not
// filterable, in line with WebGPU, where filtering them needs the float32-filterable feature.
constexpr auto UF = TextureSampleType::UnfilterableFloat;
constexpr auto D = TextureSampleType::Depth;

// One table entry. The lookups below go by a row's position and don't read f, so a row has to
// stand at the index equal to its enumerator's value.
struct Row {
    TextureFormat f;
    const char* name;
    FormatInfo info;
};

// Fills in an uncompressed colour format, where a block is a single texel. Depth, stencil and
// compressed flags and the block extent keep FormatInfo's defaults.
FormatInfo plain(VkFormat vk, uint8_t bytes, TextureSampleType st, bool render, bool storage, bool srgb = false) {
    FormatInfo i;
    i.vk = vk;
    i.block_bytes = bytes;
    i.sample = st;
    // Follows from the sample type rather than being passed in: r16float (F) is filterable, while
    // r32float (UF) and r32uint (U) are not.
    i.filterable = st == F;
    i.renderable = render;
    i.storage = storage;
    i.srgb = srgb;
    // Only plain() sets this; rows made by depth() and block() keep the default.
    i.color_bytes = bytes;
    return i;
}
// Fills in a depth and/or stencil format. The depth24plus rows pass 0 bytes because WebGPU leaves
// their memory size opaque, so code that divides by the block size must handle 0 first.
FormatInfo depth(VkFormat vk, uint8_t bytes, bool stencil, bool has_depth = true) {
    FormatInfo i;
    i.vk = vk;
    i.block_bytes = bytes;
    i.depth = has_depth;
    i.stencil = stencil;
    // A combined depth-stencil format reports the depth type here. Only stencil8, which passes
    // has_depth as false, reports Uint.
    i.sample = has_depth ? D : U;
    i.filterable = false;
    i.renderable = true;
    return i;
}
// Fills in a block-compressed format: bytes covers a whole w by h block, not a texel. Renderable,
// storage, filterable and color_bytes are not set here and keep FormatInfo's defaults.
FormatInfo block(VkFormat vk, uint8_t w, uint8_t h, uint8_t bytes, bool srgb, TextureSampleType st = F) {
    FormatInfo i;
    i.vk = vk;
    i.block_w = w;
    i.block_h = h;
    i.block_bytes = bytes;
    i.compressed = true;
    i.srgb = srgb;
    i.sample = st;
    return i;
}

// Builds the table on first use; C++ makes that initialization run once even when several threads
// arrive together. The vector is const afterwards, so references into it stay valid. Row n must
// describe the TextureFormat whose value is n, so a new format has to go into the enum and this
// table at the same place.
const std::vector<Row>& rows() {
    static const std::vector<Row> r = [] {
        // Written out by hand from Undefined (0) to Bc7RgbaUnormSrgb (41), which leaves the next
        // free index, 42, equal to Astc4x4Unorm.
        std::vector<Row> v = {
            {TextureFormat::Undefined, "undefined", {}},
            {TextureFormat::R8Unorm, "r8unorm", plain(VK_FORMAT_R8_UNORM, 1, F, true, false)},
            {TextureFormat::R16Uint, "r16uint", plain(VK_FORMAT_R16_UINT, 2, U, true, false)},
            {TextureFormat::R16Float, "r16float", plain(VK_FORMAT_R16_SFLOAT, 2, F, true, false)},
            {TextureFormat::Rg8Unorm, "rg8unorm", plain(VK_FORMAT_R8G8_UNORM, 2, F, true, false)},
            {TextureFormat::R32Uint, "r32uint", plain(VK_FORMAT_R32_UINT, 4, U, true, true)},
            {TextureFormat::R32Sint, "r32sint", plain(VK_FORMAT_R32_SINT, 4, S, true, true)},
            {TextureFormat::R32Float, "r32float", plain(VK_FORMAT_R32_SFLOAT, 4, UF, true, true)},
            {TextureFormat::Rg16Float, "rg16float", plain(VK_FORMAT_R16G16_SFLOAT, 4, F, true, false)},
            {TextureFormat::Rgba8Unorm, "rgba8unorm", plain(VK_FORMAT_R8G8B8A8_UNORM, 4, F, true, true)},
            {TextureFormat::Rgba8UnormSrgb, "rgba8unorm-srgb", plain(VK_FORMAT_R8G8B8A8_SRGB, 4, F, true, false, true)},
            {TextureFormat::Rgba8Snorm, "rgba8snorm", plain(VK_FORMAT_R8G8B8A8_SNORM, 4, F, false, true)},
            {TextureFormat::Rgba8Uint, "rgba8uint", plain(VK_FORMAT_R8G8B8A8_UINT, 4, U, true, true)},
            {TextureFormat::Bgra8Unorm, "bgra8unorm", plain(VK_FORMAT_B8G8R8A8_UNORM, 4, F, true, false)},
            {TextureFormat::Bgra8UnormSrgb, "bgra8unorm-srgb", plain(VK_FORMAT_B8G8R8A8_SRGB, 4, F, true, false, true)},
            {TextureFormat::Rgb10a2Unorm, "rgb10a2unorm", plain(VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, F, true, false)},
            {TextureFormat::Rg11b10Ufloat, "rg11b10ufloat",
             plain(VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4, F, false, false)},
            {TextureFormat::Rg32Uint, "rg32uint", plain(VK_FORMAT_R32G32_UINT, 8, U, true, true)},
            {TextureFormat::Rg32Float, "rg32float", plain(VK_FORMAT_R32G32_SFLOAT, 8, UF, true, true)},
            {TextureFormat::Rgba16Uint, "rgba16uint", plain(VK_FORMAT_R16G16B16A16_UINT, 8, U, true, true)},
            {TextureFormat::Rgba16Float, "rgba16float", plain(VK_FORMAT_R16G16B16A16_SFLOAT, 8, F, true, true)},
            {TextureFormat::Rgba32Uint, "rgba32uint", plain(VK_FORMAT_R32G32B32A32_UINT, 16, U, true, true)},
            {TextureFormat::Rgba32Float, "rgba32float", plain(VK_FORMAT_R32G32B32A32_SFLOAT, 16, UF, true, true)},
            {TextureFormat::Stencil8, "stencil8", depth(VK_FORMAT_S8_UINT, 1, true, false)},
            {TextureFormat::Depth16Unorm, "depth16unorm", depth(VK_FORMAT_D16_UNORM, 2, false)},
            {TextureFormat::Depth24Plus, "depth24plus", depth(VK_FORMAT_D32_SFLOAT, 0, false)},
            {TextureFormat::Depth24PlusStencil8, "depth24plus-stencil8", depth(VK_FORMAT_D32_SFLOAT_S8_UINT, 0, true)},
            {TextureFormat::Depth32Float, "depth32float", depth(VK_FORMAT_D32_SFLOAT, 4, false)},
            {TextureFormat::Bc1RgbaUnorm, "bc1-rgba-unorm", block(VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 4, 4, 8, false)},
            {TextureFormat::Bc1RgbaUnormSrgb, "bc1-rgba-unorm-srgb",
             block(VK_FORMAT_BC1_RGBA_SRGB_BLOCK, 4, 4, 8, true)},
            {TextureFormat::Bc2RgbaUnorm, "bc2-rgba-unorm", block(VK_FORMAT_BC2_UNORM_BLOCK, 4, 4, 16, false)},
            {TextureFormat::Bc2RgbaUnormSrgb, "bc2-rgba-unorm-srgb", block(VK_FORMAT_BC2_SRGB_BLOCK, 4, 4, 16, true)},
            {TextureFormat::Bc3RgbaUnorm, "bc3-rgba-unorm", block(VK_FORMAT_BC3_UNORM_BLOCK, 4, 4, 16, false)},
            {TextureFormat::Bc3RgbaUnormSrgb, "bc3-rgba-unorm-srgb", block(VK_FORMAT_BC3_SRGB_BLOCK, 4, 4, 16, true)},
            {TextureFormat::Bc4RUnorm, "bc4-r-unorm", block(VK_FORMAT_BC4_UNORM_BLOCK, 4, 4, 8, false)},
            {TextureFormat::Bc4RSnorm, "bc4-r-snorm", block(VK_FORMAT_BC4_SNORM_BLOCK, 4, 4, 8, false)},
            {TextureFormat::Bc5RgUnorm, "bc5-rg-unorm", block(VK_FORMAT_BC5_UNORM_BLOCK, 4, 4, 16, false)},
            {TextureFormat::Bc5RgSnorm, "bc5-rg-snorm", block(VK_FORMAT_BC5_SNORM_BLOCK, 4, 4, 16, false)},
            {TextureFormat::Bc6hRgbUfloat, "bc6h-rgb-ufloat", block(VK_FORMAT_BC6H_UFLOAT_BLOCK, 4, 4, 16, false)},
            {TextureFormat::Bc6hRgbFloat, "bc6h-rgb-float", block(VK_FORMAT_BC6H_SFLOAT_BLOCK, 4, 4, 16, false)},
            {TextureFormat::Bc7RgbaUnorm, "bc7-rgba-unorm", block(VK_FORMAT_BC7_UNORM_BLOCK, 4, 4, 16, false)},
            {TextureFormat::Bc7RgbaUnormSrgb, "bc7-rgba-unorm-srgb", block(VK_FORMAT_BC7_SRGB_BLOCK, 4, 4, 16, true)},
        };
        // One ASTC block size, expanded below into two rows: u and n make the linear row, s and ns
        // the sRGB one.
        struct A {
            uint8_t w, h;
            VkFormat u, s;
            const char* n;
            const char* ns;
        };
        // Must list the block sizes in the order of the enum, since the loop below hands out
        // enumerators by counting, not by matching names.
        const A astc[] = {
            {4, 4, VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_FORMAT_ASTC_4x4_SRGB_BLOCK, "astc-4x4-unorm",
             "astc-4x4-unorm-srgb"},
            {5, 4, VK_FORMAT_ASTC_5x4_UNORM_BLOCK, VK_FORMAT_ASTC_5x4_SRGB_BLOCK, "astc-5x4-unorm",
             "astc-5x4-unorm-srgb"},
            {5, 5, VK_FORMAT_ASTC_5x5_UNORM_BLOCK, VK_FORMAT_ASTC_5x5_SRGB_BLOCK, "astc-5x5-unorm",
             "astc-5x5-unorm-srgb"},
            {6, 5, VK_FORMAT_ASTC_6x5_UNORM_BLOCK, VK_FORMAT_ASTC_6x5_SRGB_BLOCK, "astc-6x5-unorm",
             "astc-6x5-unorm-srgb"},
            {6, 6, VK_FORMAT_ASTC_6x6_UNORM_BLOCK, VK_FORMAT_ASTC_6x6_SRGB_BLOCK, "astc-6x6-unorm",
             "astc-6x6-unorm-srgb"},
            {8, 5, VK_FORMAT_ASTC_8x5_UNORM_BLOCK, VK_FORMAT_ASTC_8x5_SRGB_BLOCK, "astc-8x5-unorm",
             "astc-8x5-unorm-srgb"},
            {8, 6, VK_FORMAT_ASTC_8x6_UNORM_BLOCK, VK_FORMAT_ASTC_8x6_SRGB_BLOCK, "astc-8x6-unorm",
             "astc-8x6-unorm-srgb"},
            {8, 8, VK_FORMAT_ASTC_8x8_UNORM_BLOCK, VK_FORMAT_ASTC_8x8_SRGB_BLOCK, "astc-8x8-unorm",
             "astc-8x8-unorm-srgb"},
            {10, 5, VK_FORMAT_ASTC_10x5_UNORM_BLOCK, VK_FORMAT_ASTC_10x5_SRGB_BLOCK, "astc-10x5-unorm",
             "astc-10x5-unorm-srgb"},
            {10, 6, VK_FORMAT_ASTC_10x6_UNORM_BLOCK, VK_FORMAT_ASTC_10x6_SRGB_BLOCK, "astc-10x6-unorm",
             "astc-10x6-unorm-srgb"},
            {10, 8, VK_FORMAT_ASTC_10x8_UNORM_BLOCK, VK_FORMAT_ASTC_10x8_SRGB_BLOCK, "astc-10x8-unorm",
             "astc-10x8-unorm-srgb"},
            {10, 10, VK_FORMAT_ASTC_10x10_UNORM_BLOCK, VK_FORMAT_ASTC_10x10_SRGB_BLOCK, "astc-10x10-unorm",
             "astc-10x10-unorm-srgb"},
            {12, 10, VK_FORMAT_ASTC_12x10_UNORM_BLOCK, VK_FORMAT_ASTC_12x10_SRGB_BLOCK, "astc-12x10-unorm",
             "astc-12x10-unorm-srgb"},
            {12, 12, VK_FORMAT_ASTC_12x12_UNORM_BLOCK, VK_FORMAT_ASTC_12x12_SRGB_BLOCK, "astc-12x12-unorm",
             "astc-12x12-unorm-srgb"},
        };
        // Counts through the ASTC enumerators, linear then sRGB for each size. Entry k gets 42 +
        // 2k and 42 + 2k + 1: 8x8 is entry 7, so it becomes 56 (Astc8x8Unorm) and 57
        // (Astc8x8UnormSrgb).
        uint16_t f = uint16_t(TextureFormat::Astc4x4Unorm);
        for (const A& a : astc) {
            // An ASTC block takes 16 bytes whatever its extent, so larger blocks simply mean fewer
            // bits per texel.
            v.push_back({TextureFormat(f++), a.n, block(a.u, a.w, a.h, 16, false)});
            v.push_back({TextureFormat(f++), a.ns, block(a.s, a.w, a.h, 16, true)});
        }
        // The 14 sizes add 28 rows to the 42 above, giving 70, which equals TextureFormat::Count_.
        return v;
    }();
    return r;
}

// Indexed by Feature value, so the order must follow the enum exactly.
const char* const kFeatureNames[] = {
    "depth-clip-control",
    "depth32float-stencil8",
    "texture-compression-bc",
    "texture-compression-bc-sliced-3d",
    "texture-compression-etc2",
    "texture-compression-astc",
    "timestamp-query",
    "indirect-first-instance",
    "shader-f16",
    "rg11b10ufloat-renderable",
    "bgra8unorm-storage",
    "float32-filterable",
    "dual-source-blending",
    "timestamp-query-inside-encoders",
    "timestamp-query-inside-passes",
    "multi-draw-indirect",
    "multi-draw-indirect-count",
    "texture-binding-array",
    "sampled-texture-and-storage-buffer-array-non-uniform-indexing",
    "partially-bound-binding-array",
    "shader-primitive-index",
    "ray-query",
};
// Catches a feature added to the enum without a name, or the reverse. It compares counts only, so
// two swapped names would still compile.
static_assert(sizeof(kFeatureNames) / sizeof(kFeatureNames[0]) == size_t(Feature::Count_));

}  // namespace

namespace detail {
// The lookup behind the format queries below. A value past the table, such as Count_, falls back
// to the Undefined row, so callers get a valid reference for every input.
const FormatInfo& format_info(TextureFormat f) {
    const auto& r = rows();
    size_t i = size_t(f);
    return i < r.size() ? r[i].info : r[0].info;
}

// Indexed directly by the enum value, so f must be a real VertexFormat enumerator and the entries
// must keep the enum's order.
VkFormat vertex_format_vk(VertexFormat f) {
    static const VkFormat t[] = {
        VK_FORMAT_R8_UINT,
        VK_FORMAT_R8G8_UINT,
        VK_FORMAT_R8G8B8A8_UINT,
        VK_FORMAT_R8_SINT,
        VK_FORMAT_R8G8_SINT,
        VK_FORMAT_R8G8B8A8_SINT,
        VK_FORMAT_R8_UNORM,
        VK_FORMAT_R8G8_UNORM,
        VK_FORMAT_R8G8B8A8_UNORM,
        VK_FORMAT_R8_SNORM,
        VK_FORMAT_R8G8_SNORM,
        VK_FORMAT_R8G8B8A8_SNORM,
        VK_FORMAT_R16_UINT,
        VK_FORMAT_R16G16_UINT,
        VK_FORMAT_R16G16B16A16_UINT,
        VK_FORMAT_R16_SINT,
        VK_FORMAT_R16G16_SINT,
        VK_FORMAT_R16G16B16A16_SINT,
        VK_FORMAT_R16_UNORM,
        VK_FORMAT_R16G16_UNORM,
        VK_FORMAT_R16G16B16A16_UNORM,
        VK_FORMAT_R16_SNORM,
        VK_FORMAT_R16G16_SNORM,
        VK_FORMAT_R16G16B16A16_SNORM,
        VK_FORMAT_R16_SFLOAT,
        VK_FORMAT_R16G16_SFLOAT,
        VK_FORMAT_R16G16B16A16_SFLOAT,
        VK_FORMAT_R32_SFLOAT,
        VK_FORMAT_R32G32_SFLOAT,
        VK_FORMAT_R32G32B32_SFLOAT,
        VK_FORMAT_R32G32B32A32_SFLOAT,
        VK_FORMAT_R32_UINT,
        VK_FORMAT_R32G32_UINT,
        VK_FORMAT_R32G32B32_UINT,
        VK_FORMAT_R32G32B32A32_UINT,
        VK_FORMAT_R32_SINT,
        VK_FORMAT_R32G32_SINT,
        VK_FORMAT_R32G32B32_SINT,
        VK_FORMAT_R32G32B32A32_SINT,
        VK_FORMAT_A2B10G10R10_UNORM_PACK32,
        VK_FORMAT_B8G8R8A8_UNORM,
    };
    return t[size_t(f)];
}

// Bytes of one attribute, in the same order as the table above; both need a new entry when
// VertexFormat grows. Float32x3 has value 29 and t[29] is 12, three 4-byte floats.
uint32_t vertex_format_size(VertexFormat f) {
    static const uint8_t t[] = {1, 2, 4, 1, 2, 4, 1, 2, 4,  1,  2, 4, 2,  4,  8, 2, 4,  8,  2, 4, 8,
                                2, 4, 8, 2, 4, 8, 4, 8, 12, 16, 4, 8, 12, 16, 4, 8, 12, 16, 4, 4};
    return t[size_t(f)];
}

std::string quote(const std::string& label) { return label.empty() ? std::string("(unlabeled)") : "'" + label + "'"; }
}  // namespace detail

std::string_view backend_name(Backend b) {
    switch (b) {
        case Backend::Vulkan: return "Vulkan";
        case Backend::Dx12: return "Dx12";
        case Backend::Metal: return "Metal";
        case Backend::Gl: return "Gl";
        // Covers Backend::Empty as well as values outside the enum.
        default: return "Empty";
    }
}

// Count_ and anything above it give "unknown" instead of reading past the table.
std::string_view feature_name(Feature f) {
    return size_t(f) < size_t(Feature::Count_) ? kFeatureNames[size_t(f)] : "unknown";
}

// Walks the features in enum order, so the text doesn't depend on the order of insertion: a set of
// TimestampQuery (6) and TextureCompressionBc (2) prints "texture-compression-bc |
// timestamp-query". Bits at or above Count_ are not printed.
std::string Features::to_string() const {
    std::string s;
    for (size_t i = 0; i < size_t(Feature::Count_); ++i) {
        if (!contains(Feature(i))) continue;
        // Adds the separator only once a name has been written, so there is none at either end.
        if (!s.empty()) s += " | ";
        s += kFeatureNames[i];
    }
    return s.empty() ? "none" : s;
}

// Views a string literal, so the result outlives any caller. Out-of-range values read "undefined",
// the same text as the Undefined row.
std::string_view format_name(TextureFormat f) {
    const auto& r = rows();
    return size_t(f) < r.size() ? r[size_t(f)].name : "undefined";
}

// Searches only the ASTC part of the enum, because BC formats are 4x4 too and would match first.
// Width and height are not interchangeable: 5x4 exists, 4x5 gives nullopt.
std::optional<TextureFormat> astc_format(uint32_t w, uint32_t h, bool srgb) {
    // Steps by 2 to visit just the linear form of each size; the sRGB form is the next value. For
    // 8x8 with srgb set, the match is at 56 and 57 is returned.
    for (uint16_t f = uint16_t(TextureFormat::Astc4x4Unorm); f < uint16_t(TextureFormat::Count_); f += 2) {
        const auto& i = detail::format_info(TextureFormat(f));
        if (i.block_w == w && i.block_h == h) return TextureFormat(f + (srgb ? 1 : 0));
    }
    return std::nullopt;
}

bool format_is_srgb(TextureFormat f) { return detail::format_info(f).srgb; }
bool format_is_depth_stencil(TextureFormat f) {
    const auto& i = detail::format_info(f);
    // Both flags are needed, as stencil8 has stencil set but not depth.
    return i.depth || i.stencil;
}
bool format_is_compressed(TextureFormat f) { return detail::format_info(f).compressed; }
uint32_t format_block_width(TextureFormat f) { return detail::format_info(f).block_w; }
uint32_t format_block_height(TextureFormat f) { return detail::format_info(f).block_h; }
// Counts bytes per block, so image sizes must be worked out in blocks: a 16x16 BC1 image is 4 by 4
// blocks of 8 bytes, 128 bytes in all.
uint32_t format_block_size(TextureFormat f) { return detail::format_info(f).block_bytes; }

TextureFormat format_add_srgb(TextureFormat f) {
    if (f == TextureFormat::Rgba8Unorm) return TextureFormat::Rgba8UnormSrgb;
    if (f == TextureFormat::Bgra8Unorm) return TextureFormat::Bgra8UnormSrgb;
    // From BC1 to BC3 linear and sRGB forms alternate, so adding 1 reaches the sRGB twin. The sRGB
    // check matters: without it Bc1RgbaUnormSrgb would turn into Bc2RgbaUnorm.
    if (f >= TextureFormat::Bc1RgbaUnorm && f <= TextureFormat::Bc3RgbaUnormSrgb && !format_is_srgb(f))
        return TextureFormat(uint16_t(f) + 1);
    // Handled apart from the range above because BC4 to BC6H lie between and have no sRGB forms.
    if (f == TextureFormat::Bc7RgbaUnorm) return TextureFormat::Bc7RgbaUnormSrgb;
    // The same pairing holds for ASTC. Here the sRGB check also keeps Astc12x12UnormSrgb from
    // stepping on to Count_.
    if (f >= TextureFormat::Astc4x4Unorm && f < TextureFormat::Count_ && !format_is_srgb(f))
        return TextureFormat(uint16_t(f) + 1);
    return f;
}

TextureFormat format_remove_srgb(TextureFormat f) {
    if (f == TextureFormat::Rgba8UnormSrgb) return TextureFormat::Rgba8Unorm;
    if (f == TextureFormat::Bgra8UnormSrgb) return TextureFormat::Bgra8Unorm;
    // Relies on each compressed sRGB format directly following its linear twin, as in 41
    // (Bc7RgbaUnormSrgb) to 40 (Bc7RgbaUnorm). A new compressed sRGB format must keep that order.
    if (format_is_srgb(f) && format_is_compressed(f)) return TextureFormat(uint16_t(f) - 1);
    return f;
}

// Depends on the BC and ASTC formats each being contiguous in the enum. It covers only the format
// itself; features tied to a particular use, such as rg11b10ufloat-renderable, are not reported.
Features format_required_features(TextureFormat f) {
    if (f >= TextureFormat::Bc1RgbaUnorm && f <= TextureFormat::Bc7RgbaUnormSrgb) return Feature::TextureCompressionBc;
    if (f >= TextureFormat::Astc4x4Unorm && f < TextureFormat::Count_) return Feature::TextureCompressionAstc;
    return {};
}

std::string_view surface_status_name(SurfaceStatus s) {
    switch (s) {
        case SurfaceStatus::Success: return "success";
        case SurfaceStatus::Suboptimal: return "suboptimal";
        case SurfaceStatus::Timeout: return "timeout";
        case SurfaceStatus::Occluded: return "occluded";
        case SurfaceStatus::Outdated: return "outdated";
        case SurfaceStatus::Lost: return "lost";
        // SurfaceStatus::Other ends up here, as do values outside the enum.
        default: return "validation";
    }
}

// For colours not yet multiplied by alpha. Source 0.8 at alpha 0.25 over 0.4 gives 0.8 * 0.25 +
// 0.4 * 0.75 = 0.5. Alpha uses One as its source factor so that it isn't multiplied by itself:
// 0.25 over 0.5 gives 0.25 + 0.5 * 0.75 = 0.625.
BlendState BlendState::alpha_blending() {
    return {{BlendOperation::Add, BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha},
            {BlendOperation::Add, BlendFactor::One, BlendFactor::OneMinusSrcAlpha}};
}
BlendState BlendState::premultiplied_alpha() {
    return {{BlendOperation::Add, BlendFactor::One, BlendFactor::OneMinusSrcAlpha},
            {BlendOperation::Add, BlendFactor::One, BlendFactor::OneMinusSrcAlpha}};
}

}  // namespace gpu
