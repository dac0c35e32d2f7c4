// The mesh-card lighting's shared part: the uniform, the slot records, the atlases and the
// object-space card plane point.
struct CardLightParams {
    sun_dir: vec4<f32>,
    sun_color: vec4<f32>,
    sky_color: vec4<f32>,
    atlas_info: vec4<u32>,
    shadow_vps: array<mat4x4<f32>, 3>,
    shadow_splits: vec4<f32>,
    view_matrix: mat4x4<f32>,
    flags: vec4<f32>,
};

struct SlotMeta {
    normal_ws: vec4<f32>,
    aabb_min: vec4<f32>,
    aabb_max: vec4<f32>,
    transform: mat4x4<f32>,
    normal_transform: array<vec4<f32>, 3>,
};

@group(0) @binding(0) var<uniform> u: CardLightParams;
@group(0) @binding(1) var albedo_atlas: texture_2d<f32>;
@group(0) @binding(2) var atlas_samp: sampler;
@group(0) @binding(3) var<storage, read> slot_meta: array<SlotMeta>;
@group(0) @binding(4) var radiance_out: texture_storage_2d<rgba16float, write>;
@group(0) @binding(5) var emissive_atlas: texture_2d<f32>;

// The object-space point of the card plane at card coordinates (u, v).
fn card_point(card: SlotMeta, face: u32, uv: vec2<f32>) -> vec3<f32> {
    let lo = card.aabb_min.xyz;
    let hi = card.aabb_max.xyz;
    let negative = (face & 1u) == 1u;
    let su = select(uv.x, 1.0 - uv.x, negative);
    if (face < 2u) {
        return vec3<f32>(select(hi.x, lo.x, negative), mix(lo.y, hi.y, su), mix(lo.z, hi.z, uv.y));
    }
    if (face < 4u) {
        return vec3<f32>(mix(lo.x, hi.x, su), select(hi.y, lo.y, negative), mix(lo.z, hi.z, uv.y));
    }
    return vec3<f32>(mix(lo.x, hi.x, su), mix(lo.y, hi.y, uv.y), select(hi.z, lo.z, negative));
}
