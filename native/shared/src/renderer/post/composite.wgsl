// The final composite: ambient occlusion, exposure, tone curve, chromatic aberration, a bounded
// sharpen, saturation, colour grade, vignette and film grain. Follows the tone-curve library.
// Each pipeline is made for one set of switched-on steps (the overrides below); a step whose
// override is false cannot apply under the parameters the pipeline is drawn with.
struct CompositeParams {
    params: vec4<f32>,  // tone curve, auto exposure, manual exposure, exposure key
    filmic: vec4<f32>,  // chromatic aberration, vignette strength, vignette softness, film grain
    misc: vec4<f32>,    // grain seed, sharpen, camera motion, path-tracing session
    color: vec4<f32>,   // saturation, grade strength, grade edge, occlusion on
};

override COMPOSITE_TONEMAP: u32 = 1u;  // 0 compact ACES, 1 the tone table, 2 full ACES
override COMPOSITE_AUTO_EXPOSURE: bool = true;
override COMPOSITE_OCCLUSION: bool = true;
override COMPOSITE_ABERRATION: bool = true;
override COMPOSITE_SHARPEN: bool = true;
override COMPOSITE_PATH_TRACED: bool = true;
override COMPOSITE_CAMERA_MOTION: bool = true;
override COMPOSITE_SATURATION: bool = true;
override COMPOSITE_GRADE: bool = true;
override COMPOSITE_VIGNETTE: bool = true;
override COMPOSITE_GRAIN: bool = true;

@group(0) @binding(0) var hdr_tex: texture_2d<f32>;
@group(0) @binding(1) var hdr_samp: sampler;
@group(0) @binding(2) var<uniform> u: CompositeParams;
@group(0) @binding(3) var exposure_tex: texture_2d<f32>;
@group(0) @binding(4) var exposure_samp: sampler;
@group(0) @binding(5) var ssao_tex: texture_2d<f32>;
@group(0) @binding(6) var ssao_samp: sampler;
@group(0) @binding(7) var scene_depth_tex: texture_depth_2d;
@group(0) @binding(8) var tonemap_lut: texture_3d<f32>;
@group(0) @binding(9) var grade_lut: texture_3d<f32>;

const COMPOSITE_LUMA: vec3<f32> = vec3<f32>(0.2126, 0.7152, 0.0722);

struct CompositeVsOut {
    @builtin(position) position: vec4<f32>,
    @location(0) uv: vec2<f32>,
};

@vertex
fn vs_main(@builtin(vertex_index) id: u32) -> CompositeVsOut {
    let x = f32((id & 1u) * 4u) - 1.0;
    let y = f32((id >> 1u) * 4u) - 1.0;
    return CompositeVsOut(vec4<f32>(x, y, 0.0, 1.0), vec2<f32>((x + 1.0) * 0.5, (1.0 - y) * 0.5));
}

fn tonemap_select(x: vec3<f32>) -> vec3<f32> {
    if (COMPOSITE_TONEMAP == 0u) {
        return aces_tone(x);
    }
    if (COMPOSITE_TONEMAP == 2u) {
        return aces_full_tone(x);
    }
    return textureSampleLevel(tonemap_lut, hdr_samp, tonemap_lut_uvw(x), 0.0).rgb;
}

fn scrub_nan(c: vec3<f32>) -> vec3<f32> {
    return select(c, vec3<f32>(0.0), c != c);
}

fn srgb_encode(x: vec3<f32>) -> vec3<f32> {
    return select(1.055 * pow(max(x, vec3<f32>(0.0)), vec3<f32>(1.0 / 2.4)) - 0.055, 12.92 * x, x <= vec3<f32>(0.0031308));
}

fn srgb_decode(x: vec3<f32>) -> vec3<f32> {
    return select(pow((x + 0.055) / 1.055, vec3<f32>(2.4)), x / 12.92, x <= vec3<f32>(0.04045));
}

fn hash21(p: vec2<f32>) -> f32 {
    var q = fract(vec3<f32>(p.x, p.y, p.x) * 0.1031);
    q = q + dot(q, vec3<f32>(q.y, q.z, q.x) + 33.33);
    return fract((q.x + q.y) * q.z);
}

// The occlusion weight for indirect-light share `indirect`; 1 while occlusion is off.
fn ao_weight(uv: vec2<f32>, indirect: f32) -> f32 {
    if (!COMPOSITE_OCCLUSION || u.color.w == 0.0) {
        return 1.0;
    }
    let ao = textureSampleLevel(ssao_tex, ssao_samp, uv, 0.0).rg;
    return mix(1.0, ao.x * ao.y, indirect);
}

// The source texel under `uv` moved by `offset` texels, clamped to the edge. The source has the
// output's size, so this is the pixel's own texel (or a neighbour) without filtering.
fn hdr_texel(uv: vec2<f32>, offset: vec2<i32>) -> vec4<f32> {
    let size = vec2<i32>(textureDimensions(hdr_tex, 0));
    let texel = clamp(vec2<i32>(floor(uv * vec2<f32>(size))) + offset, vec2<i32>(0), size - 1);
    return textureLoad(hdr_tex, texel, 0);
}

// One aberration tap, weighted and tone-mapped like the centre.
fn aberration_tap(uv: vec2<f32>, exposure: f32) -> vec3<f32> {
    let s = textureSampleLevel(hdr_tex, hdr_samp, uv, 0.0);
    return tonemap_select(scrub_nan(s.rgb) * ao_weight(uv, s.a) * exposure);
}

@fragment
fn fs_main(in: CompositeVsOut) -> @location(0) vec4<f32> {
    let uv = in.uv;
    let centre = hdr_texel(uv, vec2<i32>(0, 0));
    let indirect = centre.a;
    let hdr_raw = scrub_nan(centre.rgb);

    let ao_weighted = ao_weight(uv, indirect);
    let hdr_ao = hdr_raw * ao_weighted;

    var exposure = u.params.z;
    if (COMPOSITE_AUTO_EXPOSURE && u.params.y >= 0.5) {
        exposure = textureSampleLevel(exposure_tex, exposure_samp, vec2<f32>(0.5, 0.5), 0.0).r;
    }
    let hdr = hdr_ao * exposure;
    var ldr = tonemap_select(hdr);

    if (COMPOSITE_ABERRATION && u.filmic.x > 0.0) {
        let s = u.filmic.x;
        let lens = uv * 2.0 - 1.0;
        let beyond = max(abs(lens) - 0.25, vec2<f32>(0.0));
        let uv_r = (lens - sign(lens) * beyond * s) * 0.5 + 0.5;
        let uv_b = (lens - sign(lens) * beyond * (1.5 * s)) * 0.5 + 0.5;
        ldr = vec3<f32>(aberration_tap(uv_r, exposure).r, ldr.g, aberration_tap(uv_b, exposure).b);
    }

    if (COMPOSITE_SHARPEN && u.misc.y > 0.0) {
        let k = u.misc.y;
        let h_r = scrub_nan(hdr_texel(uv, vec2<i32>(1, 0)).rgb);
        let h_l = scrub_nan(hdr_texel(uv, vec2<i32>(-1, 0)).rgb);
        let h_d = scrub_nan(hdr_texel(uv, vec2<i32>(0, 1)).rgb);
        let h_u = scrub_nan(hdr_texel(uv, vec2<i32>(0, -1)).rgb);
        let scale = ao_weighted * exposure;
        let avg = tonemap_select((h_r + h_l + h_d + h_u) * 0.25 * scale);
        let raw_detail = clamp(ldr - avg, vec3<f32>(-0.12), vec3<f32>(0.12));
        let c_luma = max(dot(hdr, COMPOSITE_LUMA), 0.0);
        let l_r = max(dot(h_r * scale, COMPOSITE_LUMA), 0.0);
        let l_l = max(dot(h_l * scale, COMPOSITE_LUMA), 0.0);
        let l_d = max(dot(h_d * scale, COMPOSITE_LUMA), 0.0);
        let l_u = max(dot(h_u * scale, COMPOSITE_LUMA), 0.0);
        let h_min = min(c_luma, min(min(l_r, l_l), min(l_d, l_u)));
        let h_max = max(c_luma, max(max(l_r, l_l), max(l_d, l_u)));
        let edge_contrast = abs(dot(ldr, COMPOSITE_LUMA) - dot(avg, COMPOSITE_LUMA));
        let span = (h_max - h_min) / max(h_max, 0.05);
        let w_edge = 1.0 - smoothstep(0.08, 0.24, edge_contrast);
        let w_silhouette = 1.0 - smoothstep(0.30, 0.65, span);
        if (COMPOSITE_PATH_TRACED && u.misc.w > 0.5) {
            ldr = clamp(ldr + raw_detail * min(w_edge, w_silhouette) * k, vec3<f32>(0.0), vec3<f32>(1.0));
        } else {
            var weight = 0.0;
            var k_eff = k;
            if (COMPOSITE_CAMERA_MOTION && u.misc.z > 0.5) {
                weight = min(w_edge, w_silhouette);
                k_eff = min(k, 0.50);
            } else {
                let dsize = vec2<i32>(textureDimensions(scene_depth_tex, 0));
                let texel = clamp(vec2<i32>(floor(uv * vec2<f32>(dsize))), vec2<i32>(0), dsize - 1);
                let depth = textureLoad(scene_depth_tex, texel, 0);
                let dl = -log2(max(1.0 - depth, 0.00001));
                let g = max(abs(dpdx(dl)), abs(dpdy(dl)));
                weight = 1.0 - smoothstep(0.025, 0.12, g);
            }
            let candidate = clamp(ldr + raw_detail * (k_eff * 0.90 * weight), vec3<f32>(0.0), vec3<f32>(1.0));
            let slope = dot(ldr, COMPOSITE_LUMA) / max(c_luma, 0.0001);
            let lo = clamp(h_min * slope, 0.0, 1.0);
            let hi = clamp(h_max * slope, 0.0, 1.0);
            let cl = dot(candidate, COMPOSITE_LUMA);
            let clamped = clamp(cl, lo, hi);
            ldr = clamp(candidate + vec3<f32>(clamped - cl), vec3<f32>(0.0), vec3<f32>(1.0));
        }
    }

    if (COMPOSITE_SATURATION && abs(u.color.x - 1.0) > 0.0001) {
        let display = srgb_encode(ldr);
        let gray = (display.r + display.g + display.b) / 3.0;
        let graded = clamp(gray + u.color.x * (display - gray), vec3<f32>(0.0), vec3<f32>(1.0));
        ldr = srgb_decode(graded);
    }

    if (COMPOSITE_GRADE && u.color.y > 0.0) {
        let display = srgb_encode(clamp(ldr, vec3<f32>(0.0), vec3<f32>(1.0)));
        let n = max(u.color.z, 2.0);
        let lut = textureSampleLevel(grade_lut, hdr_samp, (display * (n - 1.0) + 0.5) / n, 0.0).rgb;
        ldr = srgb_decode(mix(display, lut, u.color.y));
    }

    if (COMPOSITE_VIGNETTE && u.filmic.y > 0.0) {
        let soft = max(u.filmic.z, 0.001);
        let edge = smoothstep(0.5 - soft, 0.75, length(uv - vec2<f32>(0.5, 0.5)));
        ldr = ldr * (1.0 - edge * u.filmic.y);
    }

    if (COMPOSITE_GRAIN && u.filmic.w > 0.0) {
        let seed = u.misc.x;
        let n = hash21(uv * 1024.0 + vec2<f32>(seed, seed * 1.7)) - 0.5;
        ldr = ldr + n * u.filmic.w;
    }

    return vec4<f32>(ldr, 1.0);
}
