// The glow chain: a soft-threshold 13-tap downsample into the first level, plain 13-tap
// downsamples below it and additive 3 x 3 tent upsamples back up.
struct GlowParams {
    params: vec4<f32>,  // source texel size, tent radius, HDR threshold
};

@group(0) @binding(0) var<uniform> u: GlowParams;
@group(0) @binding(1) var src_tex: texture_2d<f32>;
@group(0) @binding(2) var src_samp: sampler;

struct GlowVsOut {
    @builtin(position) position: vec4<f32>,
    @location(0) uv: vec2<f32>,
};

@vertex
fn vs_main(@builtin(vertex_index) id: u32) -> GlowVsOut {
    let x = f32((id & 1u) * 4u) - 1.0;
    let y = f32((id >> 1u) * 4u) - 1.0;
    return GlowVsOut(vec4<f32>(x, y, 0.0, 1.0), vec2<f32>((x + 1.0) * 0.5, (1.0 - y) * 0.5));
}

// max first flushes NaN to 0; then the half-float ceiling is kept away.
fn glow_tap(uv: vec2<f32>) -> vec3<f32> {
    let c = textureSampleLevel(src_tex, src_samp, uv, 0.0).rgb;
    return min(max(c, vec3<f32>(0.0)), vec3<f32>(64000.0));
}

const GLOW_LUMA: vec3<f32> = vec3<f32>(0.2126, 0.7152, 0.0722);

fn glow_soft_threshold(c: vec3<f32>) -> vec3<f32> {
    let thr = max(u.params.w, 0.05);
    let knee = 0.2 * thr;
    let cc = clamp(c, vec3<f32>(0.0), vec3<f32>(64000.0));
    let luma = dot(cc, GLOW_LUMA);
    return cc * smoothstep(max(thr - knee, 0.0), thr + knee, luma);
}

fn glow_downsample(uv: vec2<f32>, threshold: bool) -> vec4<f32> {
    let d = u.params.xy;
    let a = glow_tap(uv + vec2<f32>(-2.0, -2.0) * d);
    let b = glow_tap(uv + vec2<f32>(0.0, -2.0) * d);
    let c = glow_tap(uv + vec2<f32>(2.0, -2.0) * d);
    let e_d = glow_tap(uv + vec2<f32>(-2.0, 0.0) * d);
    let e = glow_tap(uv);
    let f = glow_tap(uv + vec2<f32>(2.0, 0.0) * d);
    let g = glow_tap(uv + vec2<f32>(-2.0, 2.0) * d);
    let h = glow_tap(uv + vec2<f32>(0.0, 2.0) * d);
    let i = glow_tap(uv + vec2<f32>(2.0, 2.0) * d);
    let j = glow_tap(uv + vec2<f32>(-1.0, -1.0) * d);
    let k = glow_tap(uv + vec2<f32>(1.0, -1.0) * d);
    let l = glow_tap(uv + vec2<f32>(-1.0, 1.0) * d);
    let m = glow_tap(uv + vec2<f32>(1.0, 1.0) * d);
    var g0 = (a + b + e_d + e) * 0.25;
    var g1 = (b + c + e + f) * 0.25;
    var g2 = (e_d + e + g + h) * 0.25;
    var g3 = (e + f + h + i) * 0.25;
    var g4 = (j + k + l + m) * 0.25;
    if (threshold) {
        g0 = glow_soft_threshold(g0);
        g1 = glow_soft_threshold(g1);
        g2 = glow_soft_threshold(g2);
        g3 = glow_soft_threshold(g3);
        g4 = glow_soft_threshold(g4);
    }
    let sum = (g0 + g1 + g2 + g3) * 0.125 + g4 * 0.5;
    var out = vec4<f32>(sum, 1.0);
    if (threshold) {
        out = out * (1.0 / (1.0 + dot(sum, GLOW_LUMA)));
    }
    return out;
}

@fragment
fn fs_threshold_downsample(in: GlowVsOut) -> @location(0) vec4<f32> {
    return glow_downsample(in.uv, true);
}

@fragment
fn fs_downsample(in: GlowVsOut) -> @location(0) vec4<f32> {
    return glow_downsample(in.uv, false);
}

@fragment
fn fs_upsample(in: GlowVsOut) -> @location(0) vec4<f32> {
    let d = u.params.xy * u.params.z;
    var s = textureSampleLevel(src_tex, src_samp, in.uv + vec2<f32>(-d.x, d.y), 0.0).rgb;
    s = s + 2.0 * textureSampleLevel(src_tex, src_samp, in.uv + vec2<f32>(0.0, d.y), 0.0).rgb;
    s = s + textureSampleLevel(src_tex, src_samp, in.uv + vec2<f32>(d.x, d.y), 0.0).rgb;
    s = s + 2.0 * textureSampleLevel(src_tex, src_samp, in.uv + vec2<f32>(-d.x, 0.0), 0.0).rgb;
    s = s + 4.0 * textureSampleLevel(src_tex, src_samp, in.uv, 0.0).rgb;
    s = s + 2.0 * textureSampleLevel(src_tex, src_samp, in.uv + vec2<f32>(d.x, 0.0), 0.0).rgb;
    s = s + textureSampleLevel(src_tex, src_samp, in.uv + vec2<f32>(-d.x, -d.y), 0.0).rgb;
    s = s + 2.0 * textureSampleLevel(src_tex, src_samp, in.uv + vec2<f32>(0.0, -d.y), 0.0).rgb;
    s = s + textureSampleLevel(src_tex, src_samp, in.uv + vec2<f32>(d.x, -d.y), 0.0).rgb;
    return vec4<f32>(s * (1.0 / 16.0), 1.0);
}
