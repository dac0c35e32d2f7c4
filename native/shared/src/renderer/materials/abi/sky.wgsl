// Sky colour from the environment map.

fn sample_sky(dir: vec3<f32>) -> vec3<f32> {
    return sample_env(dir, 0.0);
}
