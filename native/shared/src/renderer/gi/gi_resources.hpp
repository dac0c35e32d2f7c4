// The renderer's GI cache objects (its `gi` record): the mesh cards, the scene distance-field
// clipmap, the radiance cache and the per-node distance-field bake, made by renderer construction (or by their passes on first use, for renderers built
// otherwise).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "engine/renderer/gi/card_capture_pass.hpp"
#include "engine/renderer/gi/sdf_clipmap_bake.hpp"
#include "engine/renderer/gi/sdf_clipmap_prep.hpp"
#include "engine/renderer/gi/sdf_node_bake.hpp"
#include "engine/renderer/gi/wsrc_bake.hpp"

namespace alder {

struct Renderer;
struct Scene;

struct GiResources {
    std::optional<MeshCards> cards;
    SdfClipmapGpu clipmap;
    SdfClipmapState clipmap_state;
    std::optional<WsrcCache> wsrc;  // the radiance cache
    std::optional<SdfNodeBake> node_bake;  // the per-node distance fields
    std::vector<SdfPendingWrite> sdf_pending_writes;  // drained after the frame's submission
};

// Renderer construction: the mesh cards and the clipmap volumes with their pipelines (lazy); the
// ray-traced card lighting with a ray-query preamble (empty: none).
void gi_caches_create(Renderer& r, std::string_view ray_query_preamble);
// The record, made empty on first need.
GiResources& gi_resources(Renderer& r);
// The mesh cards, made on first need.
MeshCards& gi_mesh_cards(Renderer& r);

// One frame of the clipmap: the rebake decisions, then the upload and a slice batch when due.
// With hardware GI on it drops any bake in progress and records nothing.
void scene_sdf_clipmap_run(Renderer& r, const Scene& scene, gpu::CommandEncoder& encoder,
                           Profiler* profiler = nullptr);

}  // namespace alder
