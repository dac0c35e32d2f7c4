// Forward shading of a planar reflection probe: sun, ambient and one cascaded-shadow tap.
struct ReflectModelU {
    mvp: mat4x4<f32>,
    model: mat4x4<f32>,
    tint: vec4<f32>,
};

struct ReflectLight {
    sun_dir: vec4<f32>,
    sun_color: vec4<f32>,
    ambient: vec4<f32>,
    cam_pos: vec4<f32>,
    shadow_splits: vec4<f32>,
    shadow_cascades: array<mat4x4<f32>, 3>,
};

@group(0) @binding(0) var<uniform> u: ReflectModelU;
@group(1) @binding(0) var<uniform> light: ReflectLight;
@group(1) @binding(1) var refl_shadow_0: texture_depth_2d;
@group(1) @binding(2) var refl_shadow_1: texture_depth_2d;
@group(1) @binding(3) var refl_shadow_2: texture_depth_2d;
@group(1) @binding(4) var refl_shadow_samp: sampler_comparison;
@group(2) @binding(0) var base_tex: texture_2d<f32>;
@group(2) @binding(1) var base_samp: sampler;

struct ReflectOut {
    @builtin(position) clip: vec4<f32>,
    @location(0) normal: vec3<f32>,
    @location(1) world: vec3<f32>,
    @location(2) uv: vec2<f32>,
    @location(3) color: vec4<f32>,
};

@vertex
fn vs_reflect(@location(0) position: vec3<f32>, @location(1) normal: vec3<f32>, @location(2) color: vec4<f32>,
              @location(3) uv: vec2<f32>) -> ReflectOut {
    var o: ReflectOut;
    o.clip = u.mvp * vec4<f32>(position, 1.0);
    o.normal = normalize((u.model * vec4<f32>(normal, 0.0)).xyz);
    o.world = (u.model * vec4<f32>(position, 1.0)).xyz;
    o.uv = uv;
    o.color = color;
    return o;
}

fn reflect_srgb_to_linear(c: vec3<f32>) -> vec3<f32> {
    return select(pow((c + vec3<f32>(0.055)) / 1.055, vec3<f32>(2.4)), c / 12.92, c <= vec3<f32>(0.04045));
}

fn reflect_shadow(world: vec3<f32>, n: vec3<f32>) -> f32 {
    if (light.shadow_splits.w < 0.5) {
        return 1.0;
    }
    let dist = distance(world, light.cam_pos.xyz);
    var cascade = 2u;
    var fit = light.shadow_splits.z;
    if (dist <= light.shadow_splits.x) {
        cascade = 0u;
        fit = light.shadow_splits.x;
    } else if (dist <= light.shadow_splits.y) {
        cascade = 1u;
        fit = light.shadow_splits.y;
    }
    let texel = 2.0 * fit / f32(textureDimensions(refl_shadow_0).x);
    let m = light.shadow_cascades[cascade];
    let p = m * vec4<f32>(world + n * texel * 1.5, 1.0);
    let ndc = p.xyz / p.w;
    if (any(abs(ndc.xy) > vec2<f32>(1.0)) || ndc.z < 0.0 || ndc.z > 1.0) {
        return 1.0;
    }
    let uv = vec2<f32>(ndc.x * 0.5 + 0.5, 1.0 - (ndc.y * 0.5 + 0.5));
    let reference = ndc.z - texel * length(vec3<f32>(m[0][2], m[1][2], m[2][2]));
    if (cascade == 0u) {
        return textureSampleCompareLevel(refl_shadow_0, refl_shadow_samp, uv, reference);
    }
    if (cascade == 1u) {
        return textureSampleCompareLevel(refl_shadow_1, refl_shadow_samp, uv, reference);
    }
    return textureSampleCompareLevel(refl_shadow_2, refl_shadow_samp, uv, reference);
}

@fragment
fn fs_reflect(i: ReflectOut) -> @location(0) vec4<f32> {
    let texel = textureSample(base_tex, base_samp, i.uv);
    if (texel.a < 0.5) {
        discard;
    }
    let base = reflect_srgb_to_linear(texel.rgb) * i.color.rgb * u.tint.rgb;
    let n = normalize(i.normal);
    let ndl = max(dot(n, normalize(light.sun_dir.xyz)), 0.0);
    let hemi = 0.75 + 0.25 * clamp(n.y, -1.0, 1.0);
    let lit = light.ambient.rgb * light.ambient.w * hemi + light.sun_color.rgb * light.sun_dir.w * ndl *
              reflect_shadow(i.world, n);
    return vec4<f32>(base * lit, 1.0);
}
