// Scene distance-field clipmap, GPU side: the live 64^3 field, the staging volume a bake writes
// 16 slices a frame, and the upload objects of the bake in progress.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/gi/sdf_clipmap_prep.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Profiler;

inline constexpr uint64_t kSdfClipmapParamsBytes = 48;

struct SdfClipmapGpu {
    gpu::Device device;
    gpu::Texture live;     // "scene_sdf_clipmap"
    gpu::Texture staging;  // "scene_sdf_clipmap_staging"
    gpu::TextureView live_view;
    gpu::TextureView staging_view;
    gpu::BindGroupLayout layout;  // "sdf_clipmap_bake_layout"
    LazyPipelineRef pipeline;     // "sdf_clipmap_bake_pipeline"
    // The bake in progress; empty handles when there is none.
    gpu::Buffer uniform;  // "scene_sdf_clipmap_bake_uniform"
    gpu::Buffer vbuf, ibuf, cell_offsets, cell_tris;
    gpu::BindGroup group;  // "scene_sdf_clipmap_bake_bg"
};

// The bake's shader text: the shared point-triangle distance, then the bake source.
std::string sdf_clipmap_bake_text();
// The volumes (the live one zeroed) and the lazy bake pipeline.
SdfClipmapGpu sdf_clipmap_gpu_create(const gpu::Device& device, const gpu::Queue& queue);

// SdfClipmapBakeParams: bounds min, bounds max (w = 0), then (16, 64, z, 0).
std::array<uint8_t, kSdfClipmapParamsBytes> sdf_clipmap_params_bytes(const SdfBakeProgress& bake);

// Creates the upload buffers, the uniform buffer and the bind group of a new bake.
void sdf_clipmap_gpu_start(SdfClipmapGpu& g, const gpu::Queue& queue, const SdfUpload& upload);

// Frees the objects of the bake in progress.
void sdf_clipmap_gpu_drop(SdfClipmapGpu& g);

// Records the bake's next slice batch ("scene_sdf_clipmap_bake_slice"); after the last one it
// copies the staging volume into the live one, records the bake as the last and frees its objects.
void sdf_clipmap_bake_step(SdfClipmapGpu& g, SdfClipmapState& state, const gpu::Queue& queue,
                           gpu::CommandEncoder& encoder, Profiler* profiler = nullptr);

}  // namespace alder
