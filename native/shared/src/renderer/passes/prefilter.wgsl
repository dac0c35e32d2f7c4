// GGX prefilter of an equirectangular radiance map (one mip per roughness) and its diffuse
// irradiance. params = (roughness, sample count, target width, target height).
struct PrefilterUniforms {
    params: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: PrefilterUniforms;
@group(0) @binding(1) var src_tex: texture_2d<f32>;
@group(0) @binding(2) var src_samp: sampler;

const PI: f32 = 3.14159265;

fn dir_to_uv(d: vec3<f32>) -> vec2<f32> {
    return vec2<f32>(fract(atan2(d.z, d.x) / (2.0 * PI)), acos(clamp(d.y, -1.0, 1.0)) / PI);
}

fn uv_to_dir(uv: vec2<f32>) -> vec3<f32> {
    let phi = 2.0 * PI * uv.x;
    let theta = PI * uv.y;
    return vec3<f32>(sin(theta) * cos(phi), cos(theta), sin(theta) * sin(phi));
}

fn radical_inverse(i: u32) -> f32 {
    var b = i;
    b = (b << 16u) | (b >> 16u);
    b = ((b & 0x55555555u) << 1u) | ((b & 0xAAAAAAAAu) >> 1u);
    b = ((b & 0x33333333u) << 2u) | ((b & 0xCCCCCCCCu) >> 2u);
    b = ((b & 0x0F0F0F0Fu) << 4u) | ((b & 0xF0F0F0F0u) >> 4u);
    b = ((b & 0x00FF00FFu) << 8u) | ((b & 0xFF00FF00u) >> 8u);
    return f32(b) * 2.3283064e-10;
}

fn hammersley(i: u32, n: u32) -> vec2<f32> {
    return vec2<f32>(f32(i) / f32(n), radical_inverse(i));
}

fn tangent_frame(n: vec3<f32>) -> mat3x3<f32> {
    var up = vec3<f32>(0.0, 0.0, 1.0);
    if (abs(n.z) >= 0.999) {
        up = vec3<f32>(1.0, 0.0, 0.0);
    }
    let t = normalize(cross(up, n));
    let b = cross(n, t);
    return mat3x3<f32>(t, b, n);
}

fn d_ggx(nh: f32, a: f32) -> f32 {
    let a2 = a * a;
    let c = max(nh, 1e-5);
    let denom = c * c * (a2 - 1.0) + 1.0;
    return a2 / max(PI * denom * denom, 1e-7);
}

@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    let x = f32((i & 1u) * 4u) - 1.0;
    let y = f32((i >> 1u) * 4u) - 1.0;
    return vec4<f32>(x, y, 0.0, 1.0);
}

@fragment
fn fs_main(@builtin(position) position: vec4<f32>) -> @location(0) vec4<f32> {
    let uv = position.xy / u.params.zw;
    let n = uv_to_dir(uv);
    let v = n;
    let roughness = u.params.x;
    let a = roughness * roughness;
    let count = u32(u.params.y);
    let frame = tangent_frame(n);
    let src_size = vec2<f32>(textureDimensions(src_tex, 0));
    let half_texel = PI / (2.0 * src_size.y);
    var color = vec3<f32>(0.0);
    var weight = 0.0;
    for (var i = 0u; i < count; i = i + 1u) {
        let xi = hammersley(i, count);
        let cos_h = sqrt((1.0 - xi.y) / (1.0 + (a * a - 1.0) * xi.y));
        let sin_h = sqrt(max(1.0 - cos_h * cos_h, 0.0));
        let phi = 2.0 * PI * xi.x;
        let h = normalize(frame * vec3<f32>(sin_h * cos(phi), sin_h * sin(phi), cos_h));
        let l = reflect(-v, h);
        let nl = dot(n, l);
        if (nl > 0.0) {
            let nh = max(dot(n, h), 1e-5);
            let hv = max(dot(h, v), 1e-5);
            let pdf = max(d_ggx(nh, a) * nh / (4.0 * hv), 1e-6);
            let sample_sa = 1.0 / (f32(count) * pdf);
            let theta = acos(clamp(l.y, -1.0, 1.0));
            let t0 = clamp(theta - half_texel, 0.0, PI);
            let t1 = clamp(theta + half_texel, 0.0, PI);
            let texel_sa = (2.0 * PI / src_size.x) * max(cos(t0) - cos(t1), 1e-8);
            let lod = 0.5 * log2(max(sample_sa / texel_sa, 1.0));
            color = color + textureSampleLevel(src_tex, src_samp, dir_to_uv(l), lod).rgb * nl;
            weight = weight + nl;
        }
    }
    return vec4<f32>(color / max(weight, 1e-4), 1.0);
}

@fragment
fn fs_diffuse(@builtin(position) position: vec4<f32>) -> @location(0) vec4<f32> {
    let uv = position.xy / u.params.zw;
    let n = uv_to_dir(uv);
    let count = u32(u.params.y);
    let frame = tangent_frame(n);
    var sum = vec3<f32>(0.0);
    for (var i = 0u; i < count; i = i + 1u) {
        let xi = hammersley(i, count);
        let phi = 2.0 * PI * xi.x;
        let cos_t = sqrt(1.0 - xi.y);
        let sin_t = sqrt(xi.y);
        let l = normalize(frame * vec3<f32>(sin_t * cos(phi), sin_t * sin(phi), cos_t));
        var c = textureSampleLevel(src_tex, src_samp, dir_to_uv(l), 0.0).rgb;
        let y = dot(c, vec3<f32>(0.2126, 0.7152, 0.0722));
        if (y > 50.0) {
            c = c * (50.0 / y);
        }
        sum = sum + c;
    }
    return vec4<f32>(sum / max(f32(count), 1.0), 1.0);
}
