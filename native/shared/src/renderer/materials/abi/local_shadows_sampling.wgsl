// Local-light shadows sampled from the per-view local shadow map array.

@group(1) @binding(13) var local_shadow_maps: texture_depth_2d_array;
@group(1) @binding(14) var<uniform> local_shadows: LocalLightShadowParams;

fn local_light_shadow(light_index: u32, world_pos: vec3<f32>, n: vec3<f32>, l: vec3<f32>) -> f32 {
    return local_shadow_sample(light_index, view.point_lights[min(light_index, 255u)].position.xyz, world_pos, n, l);
}
