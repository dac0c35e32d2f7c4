// Auto exposure for one texel: a 64-bin log-luma histogram of 32 x 32 taps, its fractional
// median driven towards the key, a deadband anchor and a gap-proportional rate.
struct ExposureParams {
    params: vec4<f32>,  // key, rate (negative: seed), minimum, maximum
};

@group(0) @binding(0) var<uniform> u: ExposureParams;
@group(0) @binding(1) var hdr_tex: texture_2d<f32>;
@group(0) @binding(2) var hdr_samp: sampler;
@group(0) @binding(3) var prev_exposure_tex: texture_2d<f32>;
@group(0) @binding(4) var prev_exposure_samp: sampler;

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
    var bins: array<u32, 64>;
    for (var i = 0u; i < 64u; i = i + 1u) {
        bins[i] = 0u;
    }
    for (var y = 0u; y < 32u; y = y + 1u) {
        for (var x = 0u; x < 32u; x = x + 1u) {
            let uv = (vec2<f32>(f32(x), f32(y)) + 0.5) / 32.0;
            let rgb = finite3(textureSampleLevel(hdr_tex, hdr_samp, uv, 0.0).rgb);
            let luma = max(dot(rgb, LUMA709), 1e-4);
            let t = clamp((log2(luma) + 8.0) / 14.0, 0.0, 0.9999);
            let b = u32(floor(t * 64.0));
            bins[b] = bins[b] + 1u;
        }
    }
    let target_count = 1024u / 2u;
    var running = 0u;
    var bin = 32u;
    var bin_count = 0u;
    var found = false;
    for (var i = 0u; i < 64u; i = i + 1u) {
        if (!found) {
            running = running + bins[i];
            if (running >= target_count) {
                bin = i;
                bin_count = bins[i];
                found = true;
            }
        }
    }
    var frac = 0.5;
    if (found && bin_count > 0u) {
        let below = f32(running - bin_count);
        frac = clamp((f32(target_count) - below) / f32(bin_count), 0.0, 1.0);
    }
    let median = exp2(-8.0 + (f32(bin) + frac) / 64.0 * 14.0);
    let raw = clamp(u.params.x / max(median, 0.01), u.params.z, u.params.w);
    let p = textureSampleLevel(prev_exposure_tex, prev_exposure_samp, vec2<f32>(0.5, 0.5), 0.0).rg;
    let rate = u.params.y;
    var anchor = p.y;
    if (rate < 0.0 || anchor < 0.5 * u.params.z || abs(raw - anchor) > 0.02 * anchor) {
        anchor = raw;
    }
    let gap = abs(anchor - p.x) / max(p.x, 1e-3);
    var smoothed = mix(p.x, anchor, abs(rate) * smoothstep(0.0, 0.25, gap));
    if (rate < 0.0 || p.x < 0.5 * u.params.z) {
        smoothed = anchor;
    }
    return vec4<f32>(smoothed, anchor, 0.0, 1.0);
}
