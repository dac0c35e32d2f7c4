// Local-light shadow sampling shared by the material library and the scene shader: the caller
// declares `local_shadow_maps` and `local_shadows` at its bindings; `shadow_samp` compares.

struct LocalLightShadowSlot {
    face_vps: array<mat4x4<f32>, 6>,
    params: vec4<f32>,
};

struct LocalLightShadowParams {
    words: vec4<u32>,
    light_slot: array<vec4<u32>, 256>,
    slots: array<LocalLightShadowSlot, 4>,
};

// Cube face by the dominant axis of the direction from the light: +X, -X, +Y, -Y, +Z, -Z.
fn local_shadow_face(d: vec3<f32>) -> u32 {
    let a = abs(d);
    if (a.x >= a.y && a.x >= a.z) {
        return select(1u, 0u, d.x >= 0.0);
    }
    if (a.y >= a.z) {
        return select(3u, 2u, d.y >= 0.0);
    }
    return select(5u, 4u, d.z >= 0.0);
}

// 1 for lights without a shadow slot and outside the map; else the four-tap comparison mixed in
// by the slot's strength. `l` points from the surface towards the light.
fn local_shadow_sample(light_index: u32, light_pos: vec3<f32>, world_pos: vec3<f32>, n: vec3<f32>, l: vec3<f32>) -> f32 {
    if (light_index >= 256u) {
        return 1.0;
    }
    let entry = local_shadows.light_slot[light_index].x;
    if (entry == 0u || entry > 4u) {
        return 1.0;
    }
    let slot = local_shadows.slots[entry - 1u];
    let texel = slot.params.x * length(world_pos - light_pos);
    let n_dot_l = clamp(dot(n, l), 0.0, 1.0);
    let moved = world_pos + n * texel * (1.0 + 2.0 * (1.0 - n_dot_l)) + l * texel * 1.5;
    let face = local_shadow_face(moved - light_pos);
    let clip = slot.face_vps[face] * vec4<f32>(moved, 1.0);
    let ndc = clip.xyz / clip.w;
    let uv = vec2<f32>(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
    if (clip.w <= 0.0 || uv.x < 0.0 || uv.x > 1.0 || uv.y < 0.0 || uv.y > 1.0 || ndc.z < 0.0 || ndc.z > 1.0) {
        return 1.0;
    }
    let layer = i32(slot.params.z) + i32(face);
    let step = slot.params.w;
    var sum = 0.0;
    sum = sum + textureSampleCompareLevel(local_shadow_maps, shadow_samp, uv + vec2<f32>(-0.75, -0.25) * step, layer, ndc.z);
    sum = sum + textureSampleCompareLevel(local_shadow_maps, shadow_samp, uv + vec2<f32>(0.25, -0.75) * step, layer, ndc.z);
    sum = sum + textureSampleCompareLevel(local_shadow_maps, shadow_samp, uv + vec2<f32>(-0.25, 0.75) * step, layer, ndc.z);
    sum = sum + textureSampleCompareLevel(local_shadow_maps, shadow_samp, uv + vec2<f32>(0.75, 0.25) * step, layer, ndc.z);
    return mix(1.0, sum * 0.25, slot.params.y);
}
