// Local-light shadows: none are sampled in this build of the material inputs.

fn local_light_shadow(light_index: u32, world_pos: vec3<f32>, n: vec3<f32>, l: vec3<f32>) -> f32 {
    return 1.0;
}
