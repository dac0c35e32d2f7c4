// Depth-aware 5 x 5 filter of the raw AO into the target compositing reads.
struct BlurParams {
    params: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: BlurParams;
@group(0) @binding(1) var ao_tex: texture_2d<f32>;
@group(0) @binding(2) var ao_samp: sampler;
@group(0) @binding(3) var depth_tex: texture_depth_2d;
@group(0) @binding(4) var depth_samp: sampler;

fn gauss(k: i32) -> f32 {
    let a = abs(k);
    return select(select(0.0625, 0.25, a == 1), 0.375, a == 0);
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
    let centre_depth = textureSampleLevel(depth_tex, depth_samp, in.uv, 0);
    if (centre_depth >= 0.9999) {
        return vec4<f32>(1.0, 1.0, 0.0, 1.0);
    }
    // The taps sit on AO texel centres: the point sampler reads what the filtering one would.
    let centre = textureSampleLevel(ao_tex, depth_samp, in.uv, 0.0);
    var sum = 0.0;
    var weights = 0.0;
    for (var dy = -2; dy <= 2; dy = dy + 1) {
        for (var dx = -2; dx <= 2; dx = dx + 1) {
            let suv = in.uv + vec2<f32>(f32(dx), f32(dy)) * u.params.xy;
            let sd = textureSampleLevel(depth_tex, depth_samp, suv, 0);
            let w = gauss(dx) * gauss(dy) * exp(-abs(centre_depth - sd) / u.params.z);
            sum = sum + textureSampleLevel(ao_tex, depth_samp, suv, 0.0).r * w;
            weights = weights + w;
        }
    }
    let ao = select(centre.r, sum / weights, weights > 0.0001);
    return vec4<f32>(ao, centre.g, 0.0, 1.0);
}
