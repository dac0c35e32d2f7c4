// Screen-space derivatives of the visibility shading, rebuilt from the triangle.
struct AlderVisibilityGradients {
    world_dx: vec3<f32>,
    world_dy: vec3<f32>,
    uv_dx: vec2<f32>,
    uv_dy: vec2<f32>,
    normal_x: vec3<f32>,
    normal_y: vec3<f32>,
    tangent_x: vec4<f32>,
    tangent_y: vec4<f32>,
    uv_x: vec2<f32>,
    uv_y: vec2<f32>,
    x_sign: f32,
    y_sign: f32,
};

fn alder_visibility_sample_raw_grad(texture_id: u32, sampler_id: u32, uv: vec2<f32>, uv_dx: vec2<f32>,
                                    uv_dy: vec2<f32>) -> vec4<f32> {
    let t = alder_texture_slot(texture_id);
    let s = alder_sampler_slot(sampler_id);
    return textureSampleGrad(global_textures[t], global_samplers[s], uv, uv_dx, uv_dy);
}

fn alder_visibility_sample_raw_grad_bias(texture_id: u32, sampler_id: u32, uv: vec2<f32>, uv_dx: vec2<f32>,
                                         uv_dy: vec2<f32>, bias: f32) -> vec4<f32> {
    let k = exp2(bias);
    return alder_visibility_sample_raw_grad(texture_id, sampler_id, uv, uv_dx * k, uv_dy * k);
}

fn alder_visibility_sample_normal_raw_grad_bias(record: GlobalMaterialRecord, uv: vec2<f32>, uv_dx: vec2<f32>,
                                                uv_dy: vec2<f32>, bias: f32) -> vec4<f32> {
    let t = alder_texture_slot(record.texture_ids_0.y);
    let s = alder_sampler_slot(record.sampler_ids_0.y);
    let k = exp2(bias);
    let c = textureSampleGrad(global_textures[t], global_samplers[s], uv, uv_dx * k, uv_dy * k);
    return select(c, vec4<f32>(128.0 / 255.0, 128.0 / 255.0, 1.0, 0.0), t == 0u);
}
