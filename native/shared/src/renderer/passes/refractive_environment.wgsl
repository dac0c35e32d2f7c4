
// Without a fifth bind group there is no snapshot: the environment stands in for the scene.
fn refractive_transmitted(in: VertexOutputScene, n: vec3<f32>, refracted: vec3<f32>, thickness: f32,
                          roughness: f32, dp1: vec3<f32>, dp2: vec3<f32>) -> array<vec3<f32>, 2> {
    let levels = f32(textureNumLevels(env_tex));
    let lod = roughness * (levels - 1.0);
    let v = normalize(lighting.camera_pos.xyz - in.world_pos);
    return array<vec3<f32>, 2>(env_sample_lod(refracted, lod), env_sample_lod(-v, lod));
}
