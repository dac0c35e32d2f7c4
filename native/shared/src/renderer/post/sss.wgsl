// Subsurface: a nine-tap depth-aware disc blur with a wider radius for red than for blue. The taps
// are written out: the centre tap weighs 1 in every channel, and each other tap reads the colour
// and the depth once per channel at that channel's radius.
struct SssParams {
    params: vec4<f32>,  // strength, width in uv, depth falloff
};

@group(0) @binding(0) var<uniform> u: SssParams;
@group(0) @binding(1) var src_tex: texture_2d<f32>;
@group(0) @binding(2) var src_samp: sampler;
@group(0) @binding(3) var depth_tex: texture_depth_2d;
@group(0) @binding(4) var depth_samp: sampler;

struct SssSum {
    sum: vec3<f32>,
    weight: vec3<f32>,
};

fn sss_depth(uv: vec2<f32>, size: vec2<f32>, last: vec2<i32>) -> f32 {
    return textureLoad(depth_tex, clamp(vec2<i32>(floor(uv * size)), vec2<i32>(0), last), 0);
}

fn sss_tap(acc: SssSum, uv: vec2<f32>, p: vec2<f32>, scale: vec3<f32>, d0: f32, size: vec2<f32>,
           last: vec2<i32>) -> SssSum {
    let shape = exp(-2.0 * dot(p, p));
    let uv_r = uv + p * scale.x;
    let uv_g = uv + p * scale.y;
    let uv_b = uv + p * scale.z;
    let depths = vec3<f32>(sss_depth(uv_r, size, last), sss_depth(uv_g, size, last), sss_depth(uv_b, size, last));
    let w = exp(-abs(depths - vec3<f32>(d0)) * u.params.z) * shape;
    let c = vec3<f32>(textureSampleLevel(src_tex, src_samp, uv_r, 0.0).r,
                      textureSampleLevel(src_tex, src_samp, uv_g, 0.0).g,
                      textureSampleLevel(src_tex, src_samp, uv_b, 0.0).b);
    return SssSum(acc.sum + c * w, acc.weight + w);
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
    let centre = textureSampleLevel(src_tex, src_samp, in.uv, 0.0);
    let dims = vec2<i32>(textureDimensions(depth_tex));
    let size = vec2<f32>(dims);
    let last = dims - vec2<i32>(1);
    let d0 = sss_depth(in.uv, size, last);
    if (d0 >= 0.9999) {
        return centre;
    }
    let scale = vec3<f32>(1.0, 0.5, 0.25) * u.params.y;
    let uv = in.uv;
    const D: f32 = 0.7071;
    var acc = SssSum(centre.rgb, vec3<f32>(1.0));
    acc = sss_tap(acc, uv, vec2<f32>(1.0, 0.0), scale, d0, size, last);
    acc = sss_tap(acc, uv, vec2<f32>(-1.0, 0.0), scale, d0, size, last);
    acc = sss_tap(acc, uv, vec2<f32>(0.0, 1.0), scale, d0, size, last);
    acc = sss_tap(acc, uv, vec2<f32>(0.0, -1.0), scale, d0, size, last);
    acc = sss_tap(acc, uv, vec2<f32>(D, D), scale, d0, size, last);
    acc = sss_tap(acc, uv, vec2<f32>(-D, D), scale, d0, size, last);
    acc = sss_tap(acc, uv, vec2<f32>(D, -D), scale, d0, size, last);
    acc = sss_tap(acc, uv, vec2<f32>(-D, -D), scale, d0, size, last);
    let blurred = acc.sum / max(acc.weight, vec3<f32>(1e-5));
    return vec4<f32>(mix(centre.rgb, blurred, u.params.x), centre.a);
}
