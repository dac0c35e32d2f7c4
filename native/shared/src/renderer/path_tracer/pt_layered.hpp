// Layered materials in the path tracer, CPU side: which layered features the ray scene uses (and
// the pipeline and bind-group keys they make), the anchored edits of the kernel text and the
// sidecar uploads of the layered tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gpu/gpu.hpp"

namespace alder {

struct PtState;
struct Renderer;

inline constexpr uint32_t kPtLobeClearcoat = 1, kPtLobeSheen = 2, kPtLobeAnisotropy = 4, kPtLobeIridescence = 8,
                          kPtLobeSpecularIor = 16;

struct PtLayeredFeatures {
    bool needed = false;  // any instance shades with a layered lobe
    bool sheen = false, anisotropy = false, iridescence = false;
    bool specular_textures = false, clearcoat_textures = false, sheen_textures = false;
    bool iridescence_textures = false, anisotropy_textures = false, clearcoat_normals = false;
    bool uv1 = false;
    uint32_t pipeline_key = 0;    // 10 bits
    uint32_t bind_group_key = 0;  // 8 bits
    bool any_texture() const {
        return specular_textures || clearcoat_textures || sheen_textures || iridescence_textures ||
               anisotropy_textures || clearcoat_normals;
    }
};

// From the stored layered tables; texture records count only with texture arrays.
PtLayeredFeatures pt_layered_features(const PtState& pt, bool texture_arrays);

// The kernel lines that the layered variant edits; each occurs once in the kernel text.
inline constexpr std::string_view kPtLayeredAnchors[6] = {
    "    var rough_cur = mr0.g;",
    "    let use_restir = u.ext.w == 1u && u.cfg.x >= 2.0;",
    "    var radiance = direct_light(surface, n, v,\n"
    "                                albedo, rough_cur,\n"
    "                                metal, r_sun,\n"
    "                                !use_restir);",
    "        let s = sample_brdf(n_cur, view_cur, alb_cur, rough_cur, metal_cur);",
    "        radiance += throughput * direct_light(hp, hs.normal, -dir,\n"
    "                                              hs.albedo, inst.mat_params.x,\n"
    "                                              inst.mat_params.y, rnd2(),\n"
    "                                              true);",
    "        metal_cur = inst.mat_params.y;\n        view_cur = -dir;"};

struct PtKernelSwitches;

// The kernel body with the six layered edits.
std::string layered_pt_restir_splice(std::string_view kernel);
// The whole layered kernel text: the plain assembly around the edited body, the group-2 tables
// the features bind (stubs for the rest), the shared closed forms and the layered lobes.
std::string pt_layered_kernel_text(std::string_view ray_query_preamble, const PtKernelSwitches& switches,
                                   bool texture_arrays, const PtLayeredFeatures& features);

// The text with its single `anchor` replaced; stops when the anchor occurs 0 or several times.
std::string layered_pt_replace_anchor(std::string_view text, std::string_view anchor, std::string_view replacement);

// Writes `count` records of `element_size` bytes into `slot`, made (element size x the next power
// of two of the count) when missing or too small; nothing when it fits and `dirty` is clear.
// Clears `dirty`; true when a buffer was made.
bool pt_sidecar_upload(const gpu::Device& device, const gpu::Queue& queue, const void* records, uint64_t count,
                       gpu::Buffer& slot, bool& dirty, uint64_t element_size, std::string_view label);

// The layered materials always, each texture table when its feature is on; a new buffer drops
// every cached group-2 bind group. True when a buffer was made.
bool pt_layered_sidecars_upload(PtState& pt, const gpu::Device& device, const gpu::Queue& queue,
                                const PtLayeredFeatures& f);

// The frame's layered pipeline and group 2 (made on first need, sidecars uploaded); false, and
// the plain kernel runs, when no instance is layered.
bool pt_layered_prepare(Renderer& r, PtState& pt, const PtLayeredFeatures& f);

}  // namespace alder
