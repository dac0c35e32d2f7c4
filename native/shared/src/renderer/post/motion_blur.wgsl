// Motion blur: eight tent-weighted taps along the pixel's velocity, capped in length. The taps sit
// at t = (i + 0.5) / 8 - 0.5 with weight 1 - |2t|; the weights sum to 4.
struct MotionBlurParams {
    params: vec4<f32>,  // strength, maximum length in uv
};

@group(0) @binding(0) var<uniform> u: MotionBlurParams;
@group(0) @binding(1) var src_tex: texture_2d<f32>;
@group(0) @binding(2) var src_samp: sampler;
@group(0) @binding(3) var velocity_tex: texture_2d<f32>;
@group(0) @binding(4) var velocity_samp: sampler;

fn blur_tap(uv: vec2<f32>) -> vec3<f32> {
    return textureSampleLevel(src_tex, src_samp, uv, 0.0).rgb;
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
    var v = textureSampleLevel(velocity_tex, velocity_samp, in.uv, 0.0).xy * u.params.x;
    let len = length(v);
    if (!(len >= 0.0001)) {
        return textureSampleLevel(src_tex, src_samp, in.uv, 0.0);
    }
    v = select(v, v * (u.params.y / len), len > u.params.y);
    let uv = in.uv;
    var sum = blur_tap(uv + v * -0.4375) * 0.125;
    sum = sum + blur_tap(uv + v * -0.3125) * 0.375;
    sum = sum + blur_tap(uv + v * -0.1875) * 0.625;
    sum = sum + blur_tap(uv + v * -0.0625) * 0.875;
    sum = sum + blur_tap(uv + v * 0.0625) * 0.875;
    sum = sum + blur_tap(uv + v * 0.1875) * 0.625;
    sum = sum + blur_tap(uv + v * 0.3125) * 0.375;
    sum = sum + blur_tap(uv + v * 0.4375) * 0.125;
    return vec4<f32>(sum / 4.0, 1.0);
}
