// SSR history: reprojection, neighbourhood clamp and disocclusion tests over the raw march.
struct SsrTemporalParams {
    params: vec4<f32>,
    inv_vp: mat4x4<f32>,
    prev_vp: mat4x4<f32>,
};

@group(0) @binding(0) var<uniform> u: SsrTemporalParams;
@group(0) @binding(1) var current_tex: texture_2d<f32>;
@group(0) @binding(2) var current_samp: sampler;
@group(0) @binding(3) var history_tex: texture_2d<f32>;
@group(0) @binding(4) var history_samp: sampler;
@group(0) @binding(5) var velocity_tex: texture_2d<f32>;
@group(0) @binding(6) var velocity_samp: sampler;
@group(0) @binding(7) var depth_tex: texture_depth_2d;

fn finite4(v: vec4<f32>) -> bool {
    return all(v == v) && all(abs(v) <= vec4<f32>(3.0e38));
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
    let uv = in.uv;
    let raw = textureSampleLevel(current_tex, current_samp, uv, 0.0);
    let dsize = vec2<i32>(textureDimensions(depth_tex));
    let dpx = clamp(vec2<i32>(uv * vec2<f32>(dsize)), vec2<i32>(0, 0), dsize - vec2<i32>(1, 1));
    let depth = textureLoad(depth_tex, dpx, 0);
    let sky = depth >= 0.9999;
    let perspective = u.params.y > 0.5;
    let ndc = vec4<f32>(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, depth, 1.0);
    // The inverse view-projection arrives transposed: a row-vector product.
    let wh = ndc * u.inv_vp;
    let world = wh.xyz / wh.w;
    var key = depth;
    if (perspective) {
        key = select(1.0 / max(abs(wh.w), 1e-6), 10000.0, sky);
    }
    let prev_clip = u.prev_vp * vec4<f32>(world, 1.0);
    var expected = prev_clip.z / max(abs(prev_clip.w), 1e-6);
    if (perspective) {
        expected = select(prev_clip.w, 10000.0, sky);
    }
    let signed_key = select(-key, key, raw.a > 0.001);
    let tolerance = 0.02 + 0.005 * abs(expected);
    let gradient = abs(dpdx(expected)) + abs(dpdy(expected));

    let texel = vec2<f32>(1.0) / vec2<f32>(textureDimensions(current_tex));
    var lo = vec4<f32>(3.0e38);
    var hi = vec4<f32>(-3.0e38);
    var sum = vec4<f32>(0.0);
    for (var dy = -1; dy <= 1; dy = dy + 1) {
        for (var dx = -1; dx <= 1; dx = dx + 1) {
            let s = textureSampleLevel(current_tex, current_samp, uv + vec2<f32>(f32(dx), f32(dy)) * texel, 0.0);
            lo = min(lo, s);
            hi = max(hi, s);
            sum = sum + s;
        }
    }
    let current = sum / 9.0;
    let v = textureSampleLevel(velocity_tex, velocity_samp, uv, 0.0).xy;
    let prev_uv = vec2<f32>(uv.x - v.x, uv.y + v.y);
    let off_screen = any(prev_uv < vec2<f32>(0.0)) || any(prev_uv > vec2<f32>(1.0));
    if (off_screen) {
        return vec4<f32>(current.rgb, signed_key);
    }
    let history_sample = textureSampleLevel(history_tex, history_samp, prev_uv, 0.0);
    var history_raw = history_sample;
    if (!finite4(history_raw)) {
        history_raw = vec4<f32>(current.rgb, 0.0);
    }
    let history = vec4<f32>(clamp(history_raw.rgb, lo.rgb, hi.rgb), history_raw.a);
    let history_depth = abs(history_raw.a);
    let hit_now = raw.a > 0.001;
    let hit_before = history_raw.a > 0.0;
    // Where the neighbourhood holds both hits and misses, a hit that comes and goes is the
    // march's noise at the reflection's edge, not a disocclusion.
    let mixed_hits = lo.a <= 0.001 && hi.a > 0.001;
    let hit_disocclusion = select(0.0, 1.0, hit_now != hit_before && !mixed_hits);
    let tol = max(tolerance, min(2.0 * gradient, 4.0 * tolerance));
    let depth_disocclusion = smoothstep(tol, 2.0 * tol, abs(history_depth - expected));
    let alpha = max(max(mix(u.params.x, 0.85, smoothstep(0.0005, 0.008, length(v))), depth_disocclusion), hit_disocclusion);
    let blended = mix(history.rgb, current.rgb, alpha);
    return vec4<f32>(select(current.rgb, blended, finite4(vec4<f32>(blended, 0.0))), signed_key);
}
