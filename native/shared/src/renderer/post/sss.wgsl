// Subsurface: a nine-tap depth-aware disc blur with a wider radius for red than for blue.
struct SssParams {
    params: vec4<f32>,  // strength, width in uv, depth falloff
};

@group(0) @binding(0) var<uniform> u: SssParams;
@group(0) @binding(1) var src_tex: texture_2d<f32>;
@group(0) @binding(2) var src_samp: sampler;
@group(0) @binding(3) var depth_tex: texture_depth_2d;
@group(0) @binding(4) var depth_samp: sampler;

const SSS_DISC: array<vec2<f32>, 9> = array<vec2<f32>, 9>(
    vec2<f32>(0.0, 0.0), vec2<f32>(1.0, 0.0), vec2<f32>(-1.0, 0.0), vec2<f32>(0.0, 1.0), vec2<f32>(0.0, -1.0),
    vec2<f32>(0.7071, 0.7071), vec2<f32>(-0.7071, 0.7071), vec2<f32>(0.7071, -0.7071), vec2<f32>(-0.7071, -0.7071));

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
    let centre = textureSampleLevel(src_tex, src_samp, in.uv, 0.0);
    let d0 = depth_at(depth_tex, in.uv);
    if (d0 >= 0.9999) {
        return centre;
    }
    let scale = vec3<f32>(1.0, 0.5, 0.25) * u.params.y;
    var sum = vec3<f32>(0.0);
    var wsum = vec3<f32>(0.0);
    for (var i = 0; i < 9; i = i + 1) {
        let p = SSS_DISC[i];
        let shape = exp(-2.0 * dot(p, p));
        for (var c = 0; c < 3; c = c + 1) {
            let uv = in.uv + p * scale[c];
            let w = exp(-abs(depth_at(depth_tex, uv) - d0) * u.params.z) * shape;
            sum[c] = sum[c] + textureSampleLevel(src_tex, src_samp, uv, 0.0)[c] * w;
            wsum[c] = wsum[c] + w;
        }
    }
    let blurred = sum / max(wsum, vec3<f32>(1e-5));
    return vec4<f32>(mix(centre.rgb, blurred, u.params.x), centre.a);
}
