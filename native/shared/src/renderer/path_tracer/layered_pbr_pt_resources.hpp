// The path tracer's layered material records: one record per instance in each of seven side
// tables, built while the instance records are built, and the stored tables' change detection.
#pragma once

#include <cstdint>

#include "engine/renderer/materials/layered_pbr_model.hpp"
#include "engine/renderer/path_tracer/pt_state.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder {

inline constexpr uint32_t kFirstTextureUv1 = 65536;
inline constexpr uint32_t kSecondTextureUv1 = 131072;

uint32_t layered_textured_lobe_mask(const LayeredMaterialInputs& m);
// A present reference with an index in (0, min(256, texture count)), set 0 (or 1 with secondary
// UVs) and a finite transform.
bool layered_texture_usable(const LayeredTextureSlot& s, uint32_t texture_count, bool has_uv1);
// (cos r sx, sin r sx, -sin r sy, cos r sy) of a usable reference.
std::array<float, 4> layered_texture_matrix(const LayeredTextureSlot& s);

PtLayeredMaterial layered_material_default();
PtLayeredMaterial layered_material_record(const LayeredMaterialInputs& m);
PtTextureRecord layered_texture_default(bool single);
PtClearcoatNormalTexture clearcoat_normal_default();
PtTextureRecord specular_texture_record(const LayeredMaterialInputs& m, uint32_t texture_count, bool has_uv1);
PtTextureRecord clearcoat_texture_record(const LayeredMaterialInputs& m, uint32_t texture_count, bool has_uv1);
PtTextureRecord sheen_texture_record(const LayeredMaterialInputs& m, uint32_t texture_count, bool has_uv1);
PtTextureRecord iridescence_texture_record(const LayeredMaterialInputs& m, uint32_t texture_count, bool has_uv1);
PtTextureRecord anisotropy_texture_record(const LayeredMaterialInputs& m, uint32_t texture_count, bool has_uv1);
PtClearcoatNormalTexture clearcoat_normal_texture_record(const LayeredMaterialInputs& m, uint32_t texture_count,
                                                         bool has_uv1);

// Appends this instance's records to the tables that exist (creating a table, back-filled with
// defaults, on the first instance that needs it); true when a valid record samples the second
// texture-coordinate set.
bool push_layered_records(PtLayeredTables& tables, uint32_t instance_index, const LayeredMaterialInputs& m,
                          uint32_t texture_count, bool has_uv1);

// Replaces every stored table that differs from the rebuild's (headers bitwise, lanes by value),
// marks it for upload when non-empty and restarts accumulation. True when any table changed.
bool store_layered_tables(PtState& pt, const PtLayeredTables& tables);

}  // namespace alder
