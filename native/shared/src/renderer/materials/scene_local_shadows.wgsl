
// ---------------------------------------------------------------------------------------------
// Local-light shadows: the point-light loop multiplies each light by its shadow term.

@group(1) @binding(16) var local_shadow_maps: texture_depth_2d_array;
@group(1) @binding(17) var<uniform> local_shadows: LocalLightShadowParams;

fn scene_local_light_shadow(light_index: u32, world_pos: vec3<f32>, n: vec3<f32>, l: vec3<f32>) -> f32 {
    return local_shadow_sample(light_index, lighting.point_lights[min(light_index, 255u)].position.xyz, world_pos, n, l);
}

