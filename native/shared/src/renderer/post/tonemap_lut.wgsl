// Tone curves shared by the tone-table bake and the final composite.
const TONEMAP_LUT_SIZE: f32 = 64.0;
const TONEMAP_LUT_LOG2_MIN: f32 = -12.5;
const TONEMAP_LUT_LOG2_MAX: f32 = 9.0;

// Table coordinate of an HDR colour: the range maps onto the texel centres.
fn tonemap_lut_uvw(hdr: vec3<f32>) -> vec3<f32> {
    let s = clamp((log2(max(hdr, vec3<f32>(1e-30))) - TONEMAP_LUT_LOG2_MIN) / (TONEMAP_LUT_LOG2_MAX - TONEMAP_LUT_LOG2_MIN),
                  vec3<f32>(0.0), vec3<f32>(1.0));
    return (s * (TONEMAP_LUT_SIZE - 1.0) + 0.5) / TONEMAP_LUT_SIZE;
}

// HDR colour a texel stands for.
fn tonemap_lut_hdr(texel: vec3<u32>) -> vec3<f32> {
    return exp2(mix(vec3<f32>(TONEMAP_LUT_LOG2_MIN), vec3<f32>(TONEMAP_LUT_LOG2_MAX), vec3<f32>(texel) / 63.0));
}

fn aces_tone(x: vec3<f32>) -> vec3<f32> {
    return clamp((x * (2.51 * x + 0.03)) / (x * (2.43 * x + 0.59) + 0.14), vec3<f32>(0.0), vec3<f32>(1.0));
}

fn aces_full_rrt_odt(x: vec3<f32>) -> vec3<f32> {
    return (x * (x + 0.0245786) - 0.000090537) / (x * (0.983729 * x + 0.432951) + 0.238081);
}

fn aces_full_tone(x: vec3<f32>) -> vec3<f32> {
    let c = max(x, vec3<f32>(0.0));
    let ci = 1.8 * vec3<f32>(0.59719 * c.r + 0.35458 * c.g + 0.04823 * c.b,
                             0.07600 * c.r + 0.90834 * c.g + 0.01566 * c.b,
                             0.02840 * c.r + 0.13383 * c.g + 0.83777 * c.b);
    let m = aces_full_rrt_odt(ci);
    let o = vec3<f32>(1.60475 * m.r - 0.53108 * m.g - 0.07367 * m.b,
                      -0.10208 * m.r + 1.10813 * m.g - 0.00605 * m.b,
                      -0.00327 * m.r - 0.07276 * m.g + 1.07602 * m.b);
    let white = aces_full_rrt_odt(vec3<f32>(6.0 * 1.8));
    return clamp(o / white, vec3<f32>(0.0), vec3<f32>(1.0));
}

fn agx_contrast(x: vec3<f32>) -> vec3<f32> {
    let x2 = x * x;
    let x4 = x2 * x2;
    return 15.5 * x4 * x2 - 40.14 * x4 * x + 31.96 * x4 - 6.868 * x2 * x + 0.4298 * x2 + 0.1191 * x - 0.00232;
}

fn agx_tone(hdr: vec3<f32>) -> vec3<f32> {
    let inset = mat3x3<f32>(
        vec3<f32>(0.842479062253094, 0.0423282422610123, 0.0423756549057051),
        vec3<f32>(0.0784335999999992, 0.878468636469772, 0.0784336),
        vec3<f32>(0.0792237451477643, 0.0791661274605434, 0.879142973793104));
    let min_ev = -12.47393;
    let max_ev = 4.026069;
    var v = max(inset * hdr, vec3<f32>(1e-10));
    v = clamp(log2(v), vec3<f32>(min_ev), vec3<f32>(max_ev));
    v = (v - min_ev) / (max_ev - min_ev);
    return agx_contrast(v);
}

fn agx_eotf(v: vec3<f32>) -> vec3<f32> {
    let outset = mat3x3<f32>(
        vec3<f32>(1.19687900512017, -0.0528968517574562, -0.0529716355144438),
        vec3<f32>(-0.0980208811401368, 1.15190312990417, -0.0980434501171241),
        vec3<f32>(-0.0990297440797205, -0.0989611768448433, 1.15107367264116));
    return clamp(outset * v, vec3<f32>(0.0), vec3<f32>(1.0));
}

fn agx_look_punchy(x: vec3<f32>) -> vec3<f32> {
    let t = pow(max(x * vec3<f32>(1.03, 1.00, 0.98), vec3<f32>(0.0)), vec3<f32>(1.1));
    let luma = dot(t, vec3<f32>(0.2126, 0.7152, 0.0722));
    return luma + 1.1 * (t - luma);
}

fn agx_curve(hdr: vec3<f32>) -> vec3<f32> {
    let h = max(hdr, vec3<f32>(0.0));
    let display = agx_eotf(agx_tone(h));
    return agx_look_punchy(pow(display, vec3<f32>(2.2)));
}
