// Robust contrast-adaptive sharpen: a negative cross lobe scaled down where the neighbourhood
// already has contrast; the weights sum to 1.
struct RcasParams {
    params: vec4<f32>,  // strength
};

@group(0) @binding(0) var<uniform> u: RcasParams;
@group(0) @binding(1) var src_tex: texture_2d<f32>;
@group(0) @binding(2) var src_samp: sampler;

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
    let size = vec2<i32>(textureDimensions(src_tex));
    let p = clamp(vec2<i32>(in.position.xy), vec2<i32>(0), size - vec2<i32>(1));
    let centre = textureLoad(src_tex, p, 0);
    let strength = u.params.x;
    if (strength <= 0.0) {
        return centre;
    }
    let n = textureLoad(src_tex, clamp(p + vec2<i32>(0, -1), vec2<i32>(0), size - vec2<i32>(1)), 0).rgb;
    let s = textureLoad(src_tex, clamp(p + vec2<i32>(0, 1), vec2<i32>(0), size - vec2<i32>(1)), 0).rgb;
    let w = textureLoad(src_tex, clamp(p + vec2<i32>(-1, 0), vec2<i32>(0), size - vec2<i32>(1)), 0).rgb;
    let e = textureLoad(src_tex, clamp(p + vec2<i32>(1, 0), vec2<i32>(0), size - vec2<i32>(1)), 0).rgb;
    let lc = dot(centre.rgb, LUMA709);
    let ln = dot(n, LUMA709);
    let ls = dot(s, LUMA709);
    let lw = dot(w, LUMA709);
    let le = dot(e, LUMA709);
    let lo = min(lc, min(min(ln, ls), min(lw, le)));
    let hi = max(lc, max(max(ln, ls), max(lw, le)));
    let headroom = clamp(lo / max(hi, 1e-4), 0.0, 1.0);
    let lobe = 0.125 * strength * (1.0 - headroom);
    let rgb = centre.rgb * (1.0 + 4.0 * lobe) - lobe * (n + s + w + e);
    return vec4<f32>(max(rgb, vec3<f32>(0.0)), centre.a);
}
