// Alder global material indirection ABI — version 2
const ALDER_RESOURCE_SLOT_MASK: u32 = 0x000fffffu;
const ALDER_RESOURCE_GENERATION_SHIFT: u32 = 20u;
const ALDER_GLOBAL_MATERIAL_RECORD_VERSION: u32 = 2u;
const ALDER_GLOBAL_MATERIAL_VERSION_SHIFT: u32 = 24u;
const ALDER_GLOBAL_MATERIAL_LOBE_MASK: u32 = 0x00ffffffu;

struct GlobalMaterialRecord {
    header: vec4<u32>,
    base_color: vec4<f32>,
    metal_rough: vec4<f32>,
    emissive: vec4<f32>,
    spec_gloss: vec4<f32>,
    shading_model: vec4<f32>,
    foliage_params: vec4<f32>,
    texture_ids_0: vec4<u32>,
    texture_ids_1: vec4<u32>,
    texture_ids_2: vec4<u32>,
    sampler_ids_0: vec4<u32>,
    sampler_ids_1: vec4<u32>,
    uv_transforms: array<vec4<f32>, 10>,
};

struct GlobalMaterialTable {
    records: array<GlobalMaterialRecord>,
};

struct GlobalResourceGenerationTable {
    entries: array<vec4<u32>>,
};

@group(2) @binding(0) var<storage, read> global_materials: GlobalMaterialTable;
@group(2) @binding(1) var global_textures: binding_array<texture_2d<f32>>;
@group(2) @binding(2) var global_samplers: binding_array<sampler>;
@group(2) @binding(3) var<storage, read> global_resource_generations: GlobalResourceGenerationTable;

fn alder_resource_slot(id: u32) -> u32 {
    return id & ALDER_RESOURCE_SLOT_MASK;
}

fn alder_resource_generation(id: u32) -> u32 {
    return id >> ALDER_RESOURCE_GENERATION_SHIFT;
}

fn alder_material_record(id: u32) -> GlobalMaterialRecord {
    let slot = alder_resource_slot(id);
    if (slot == 0u || slot >= arrayLength(&global_materials.records)) {
        return global_materials.records[0];
    }
    let record = global_materials.records[slot];
    if (record.header.x != alder_resource_generation(id)) {
        return global_materials.records[0];
    }
    return record;
}

fn alder_global_material_record_version(record: GlobalMaterialRecord) -> u32 {
    return record.header.y >> ALDER_GLOBAL_MATERIAL_VERSION_SHIFT;
}

fn alder_global_material_lobe_mask(record: GlobalMaterialRecord) -> u32 {
    return record.header.y & ALDER_GLOBAL_MATERIAL_LOBE_MASK;
}

fn alder_texture_slot(id: u32) -> u32 {
    let slot = alder_resource_slot(id);
    if (slot == 0u || slot >= arrayLength(&global_resource_generations.entries)) {
        return 0u;
    }
    if (global_resource_generations.entries[slot].x != alder_resource_generation(id)) {
        return 0u;
    }
    return slot;
}

fn alder_sampler_slot(id: u32) -> u32 {
    let slot = alder_resource_slot(id);
    if (slot == 0u || slot >= arrayLength(&global_resource_generations.entries)) {
        return 0u;
    }
    if (global_resource_generations.entries[slot].y != alder_resource_generation(id)) {
        return 0u;
    }
    return slot;
}

fn alder_srgb_channel_to_linear(v: f32) -> f32 {
    if (v <= 0.04045) {
        return v / 12.92;
    }
    return pow((v + 0.055) / 1.055, 2.4);
}

fn alder_decode_registered_color(color: vec4<f32>, texture_slot: u32) -> vec4<f32> {
    let flags = global_resource_generations.entries[texture_slot].z;
    if ((flags & 1u) != 0u && (flags & 2u) == 0u) {
        return vec4<f32>(alder_srgb_channel_to_linear(color.r), alder_srgb_channel_to_linear(color.g),
                         alder_srgb_channel_to_linear(color.b), color.a);
    }
    return color;
}

// An implicit-LOD sample that came back NaN, as some drivers' anisotropic filtering does for a
// point UV footprint (UVs that do not vary across the pixel quad), reads the base level instead.
fn alder_point_footprint(c: vec4<f32>, t: u32, s: u32, uv: vec2<f32>) -> vec4<f32> {
    if (all((bitcast<vec4<u32>>(c) & vec4<u32>(0x7f800000u)) != vec4<u32>(0x7f800000u))) {
        return c;
    }
    return textureSampleLevel(global_textures[t], global_samplers[s], uv, 0.0);
}

fn alder_sample_raw(texture_id: u32, sampler_id: u32, uv: vec2<f32>) -> vec4<f32> {
    let t = alder_texture_slot(texture_id);
    let s = alder_sampler_slot(sampler_id);
    return alder_point_footprint(textureSample(global_textures[t], global_samplers[s], uv), t, s, uv);
}

fn alder_sample_raw_bias(texture_id: u32, sampler_id: u32, uv: vec2<f32>, bias: f32) -> vec4<f32> {
    let t = alder_texture_slot(texture_id);
    let s = alder_sampler_slot(sampler_id);
    return alder_point_footprint(textureSampleBias(global_textures[t], global_samplers[s], uv, bias), t, s, uv);
}

fn alder_sample_raw_level(texture_id: u32, sampler_id: u32, uv: vec2<f32>, level: f32) -> vec4<f32> {
    let t = alder_texture_slot(texture_id);
    let s = alder_sampler_slot(sampler_id);
    return textureSampleLevel(global_textures[t], global_samplers[s], uv, level);
}

fn alder_sample_base_color(record: GlobalMaterialRecord, uv: vec2<f32>) -> vec4<f32> {
    let t = alder_texture_slot(record.texture_ids_0.x);
    let s = alder_sampler_slot(record.sampler_ids_0.x);
    let c = alder_point_footprint(textureSample(global_textures[t], global_samplers[s], uv), t, s, uv);
    return alder_decode_registered_color(c, t) * record.base_color;
}

fn alder_base_color_dimensions(record: GlobalMaterialRecord) -> vec2<u32> {
    let t = alder_texture_slot(record.texture_ids_0.x);
    return textureDimensions(global_textures[t]);
}

fn alder_sample_registered_color_bias(texture_id: u32, sampler_id: u32, uv: vec2<f32>, bias: f32) -> vec4<f32> {
    let t = alder_texture_slot(texture_id);
    let s = alder_sampler_slot(sampler_id);
    let c = alder_point_footprint(textureSampleBias(global_textures[t], global_samplers[s], uv, bias), t, s, uv);
    return alder_decode_registered_color(c, t);
}

// Slot 0 gives the default-normal texel with zero variance.
fn alder_sample_normal_raw_bias(record: GlobalMaterialRecord, uv: vec2<f32>, bias: f32) -> vec4<f32> {
    let t = alder_texture_slot(record.texture_ids_0.y);
    let s = alder_sampler_slot(record.sampler_ids_0.y);
    let c = alder_point_footprint(textureSampleBias(global_textures[t], global_samplers[s], uv, bias), t, s, uv);
    return select(c, vec4<f32>(128.0 / 255.0, 128.0 / 255.0, 1.0, 0.0), t == 0u);
}

fn alder_sample_normal(record: GlobalMaterialRecord, uv: vec2<f32>) -> vec3<f32> {
    let t = alder_texture_slot(record.texture_ids_0.y);
    let s = alder_sampler_slot(record.sampler_ids_0.y);
    let c = alder_point_footprint(textureSample(global_textures[t], global_samplers[s], uv), t, s, uv);
    return select(normalize(c.xyz * 2.0 - 1.0), vec3<f32>(0.0, 0.0, 1.0), t == 0u);
}
