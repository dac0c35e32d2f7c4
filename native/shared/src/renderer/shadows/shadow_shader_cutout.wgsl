// Alpha-cutout shadow casters: the base alpha (or, for coverage mips, a dithered coverage test)
// decides which fragments write depth.
struct ShadowUniforms {
    light_vp: mat4x4<f32>,
    model: mat4x4<f32>,
    misc: vec4<f32>,
    wind: vec4<f32>,
}

struct CutoutUniforms {
    cutoff: vec4<f32>,
    uv_row_0: vec4<f32>,
    uv_row_1: vec4<f32>,
}

@group(0) @binding(0) var<uniform> su: ShadowUniforms;
@group(1) @binding(0) var base_tex: texture_2d<f32>;
@group(1) @binding(1) var base_sampler: sampler;
@group(1) @binding(2) var<uniform> cu: CutoutUniforms;

struct CutoutOut {
    @builtin(position) clip: vec4<f32>,
    @location(0) uv: vec2<f32>,
    @location(1) alpha: f32,
}

@vertex
fn vs_shadow_cutout(@location(0) position: vec3<f32>, @location(2) color: vec4<f32>,
                    @location(3) uv: vec2<f32>) -> CutoutOut {
    let p = foliage_wind_local(position, su.model, su.wind, su.misc.z, 1.0);
    var out: CutoutOut;
    out.clip = su.light_vp * su.model * vec4<f32>(p, 1.0);
    out.uv = uv;
    out.alpha = color.a;
    return out;
}

// 4 x 4 Bayer threshold at a mip level, computed with bit operations.
fn cutout_dither(uv: vec2<f32>, tex_size: vec2<f32>, lod: f32) -> f32 {
    let wrapped = fract(uv);
    let level = max(floor(lod), 1.0);
    let mip_size = max(floor(tex_size * exp2(-level)), vec2<f32>(1.0));
    let texel = vec2<u32>(floor(wrapped * mip_size));
    let x = texel.x & 3u;
    let y = texel.y & 3u;
    let v = x ^ y;
    let i = ((v & 1u) << 3u) | ((y & 1u) << 2u) | (v & 2u) | ((y & 2u) >> 1u);
    return (f32(i) + 0.5) / 16.0;
}

@fragment
fn fs_shadow_cutout(in: CutoutOut) {
    let uvh = vec3<f32>(in.uv, 1.0);
    let uv = vec2<f32>(dot(cu.uv_row_0.xyz, uvh), dot(cu.uv_row_1.xyz, uvh));
    let cutoff = cu.cutoff.x;
    let base = textureSample(base_tex, base_sampler, uv).a;
    let tex_size = vec2<f32>(textureDimensions(base_tex, 0));
    let dx = dpdx(uv) * tex_size;
    let dy = dpdy(uv) * tex_size;
    if (cu.cutoff.y <= 0.5) {
        if (base * in.alpha < cutoff) {
            discard;
        }
        return;
    }
    let lod = max(0.5 * log2(max(max(dot(dx, dx), dot(dy, dy)), 1.0)), 0.0);
    let mip0_pass = textureSampleLevel(base_tex, base_sampler, uv, 0.0).a * in.alpha >= cutoff;
    if (lod <= 0.5) {
        if (!mip0_pass) {
            discard;
        }
        return;
    }
    if (lod >= 1.0) {
        let coverage = textureSampleLevel(base_tex, base_sampler, uv, lod).a;
        if (coverage < cutout_dither(uv, tex_size, lod)) {
            discard;
        }
        return;
    }
    let coverage1 = textureSampleLevel(base_tex, base_sampler, uv, 1.0).a;
    let probability = mix(select(0.0, 1.0, mip0_pass), coverage1, smoothstep(0.5, 1.0, lod));
    if (probability < cutout_dither(uv, tex_size, max(lod, 1.0))) {
        discard;
    }
}
