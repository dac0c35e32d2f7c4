// Physically based shading helpers over the ABI's per-view environment inputs.

const PI: f32 = 3.14159265358979;

fn d_ggx(n_dot_h: f32, roughness: f32) -> f32 {
    let a = roughness * roughness;
    let a2 = a * a;
    let d = n_dot_h * n_dot_h * (a2 - 1.0) + 1.0;
    return a2 / max(PI * d * d, 0.0001);
}

fn g_schlick_ggx(n_dot_x: f32, k: f32) -> f32 {
    return n_dot_x / max(n_dot_x * (1.0 - k) + k, 0.0001);
}

fn g_smith(n_dot_v: f32, n_dot_l: f32, roughness: f32) -> f32 {
    let r = roughness + 1.0;
    let k = r * r / 8.0;
    return g_schlick_ggx(n_dot_v, k) * g_schlick_ggx(n_dot_l, k);
}

fn f_schlick(cos_theta: f32, f0: vec3<f32>) -> vec3<f32> {
    return f0 + (vec3<f32>(1.0) - f0) * pow(clamp(1.0 - cos_theta, 0.0, 1.0), 5.0);
}

fn f_schlick_roughness(cos_theta: f32, f0: vec3<f32>, roughness: f32) -> vec3<f32> {
    return f0 + (max(vec3<f32>(1.0 - roughness), f0) - f0) * pow(clamp(1.0 - cos_theta, 0.0, 1.0), 5.0);
}

fn brdf_direct(n: vec3<f32>, v: vec3<f32>, l: vec3<f32>, albedo: vec3<f32>, metallic: f32, roughness: f32) -> vec3<f32> {
    let h = normalize(v + l);
    let n_dot_v = max(dot(n, v), 0.0001);
    let n_dot_l = max(dot(n, l), 0.0001);
    let n_dot_h = max(dot(n, h), 0.0);
    let f0 = mix(vec3<f32>(0.04), albedo, metallic);
    let f = f_schlick(max(dot(h, v), 0.0), f0);
    let spec = d_ggx(n_dot_h, roughness) * g_smith(n_dot_v, n_dot_l, roughness) * f / max(4.0 * n_dot_v * n_dot_l, 0.0001);
    let kd = (vec3<f32>(1.0) - f) * (1.0 - metallic);
    return (kd * albedo / PI + spec) * n_dot_l;
}

fn dir_to_equirect_uv(dir: vec3<f32>) -> vec2<f32> {
    let d = normalize(dir);
    // +X at u = 0, as the environment bake writes it.
    let u = fract(atan2(d.z, d.x) / (2.0 * PI));
    let v = acos(clamp(d.y, -1.0, 1.0)) / PI;
    return vec2<f32>(u, v);
}

fn seamless_equirect_uv(dir: vec3<f32>) -> vec2<f32> {
    let uv = dir_to_equirect_uv(dir);
    let w = f32(textureDimensions(env_tex, 0).x);
    let half_texel = 0.5 / max(w, 1.0);
    return vec2<f32>(clamp(uv.x, half_texel, 1.0 - half_texel), uv.y);
}

fn sample_env(dir: vec3<f32>, level: f32) -> vec3<f32> {
    return textureSampleLevel(env_tex, env_samp, seamless_equirect_uv(dir), level).rgb * view.camera_pos.w;
}

fn sample_env_diffuse(dir: vec3<f32>) -> vec3<f32> {
    return textureSampleLevel(env_diffuse_tex, env_samp, seamless_equirect_uv(dir), 0.0).rgb * view.camera_pos.w;
}

fn ibl(n: vec3<f32>, v: vec3<f32>, albedo: vec3<f32>, metallic: f32, roughness: f32, occlusion: f32) -> vec3<f32> {
    let n_dot_v = max(dot(n, v), 0.0001);
    let f0 = mix(vec3<f32>(0.04), albedo, metallic);
    let f = f_schlick_roughness(n_dot_v, f0, roughness);
    let kd = (vec3<f32>(1.0) - f) * (1.0 - metallic);
    let diffuse = sample_env_diffuse(n) * albedo * kd;
    let r = reflect(-v, n);
    let prefiltered = sample_env(r, roughness * 6.0);
    let brdf = textureSampleLevel(brdf_lut_tex, brdf_lut_samp, vec2<f32>(n_dot_v, roughness), 0.0).rg;
    let specular = prefiltered * (f * brdf.x + vec3<f32>(brdf.y));
    return (diffuse + specular) * occlusion;
}

fn shade_foliage(n: vec3<f32>, v: vec3<f32>, l: vec3<f32>, albedo: vec3<f32>, light: vec3<f32>) -> vec3<f32> {
    let wrap = material.foliage_params.y;
    let diffuse = max((dot(n, l) + wrap) / (1.0 + wrap), 0.0);
    let back = pow(max(dot(v, -l), 0.0), 4.0) * material.foliage_params.x;
    return (albedo * diffuse / PI + back * material.shading_model.yzw) * light;
}
