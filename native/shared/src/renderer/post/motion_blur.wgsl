// Motion blur: eight tent-weighted taps along the pixel's velocity, capped in length.
struct MotionBlurParams {
    params: vec4<f32>,  // strength, maximum length in uv
};

@group(0) @binding(0) var<uniform> u: MotionBlurParams;
@group(0) @binding(1) var src_tex: texture_2d<f32>;
@group(0) @binding(2) var src_samp: sampler;
@group(0) @binding(3) var velocity_tex: texture_2d<f32>;
@group(0) @binding(4) var velocity_samp: sampler;

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
    var v = textureSampleLevel(velocity_tex, velocity_samp, in.uv, 0.0).xy * u.params.x;
    let len = length(v);
    if (!(len >= 0.0001)) {
        return textureSampleLevel(src_tex, src_samp, in.uv, 0.0);
    }
    if (len > u.params.y) {
        v = v * (u.params.y / len);
    }
    var sum = vec3<f32>(0.0);
    var weights = 0.0;
    for (var i = 0; i < 8; i = i + 1) {
        let t = (f32(i) + 0.5) / 8.0 - 0.5;
        let w = 1.0 - abs(2.0 * t);
        sum = sum + textureSampleLevel(src_tex, src_samp, in.uv + v * t, 0.0).rgb * w;
        weights = weights + w;
    }
    return vec4<f32>(sum / weights, 1.0);
}
