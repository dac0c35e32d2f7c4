// Mesh-card capture: one orthographic view of a node's box side, albedo and emissive with the
// surface normal octahedral-packed into the two alpha channels.
struct CaptureParams {
    ortho_vp: mat4x4<f32>,
    base_color: vec4<f32>,
    emissive: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: CaptureParams;
@group(1) @binding(0) var albedo_tex: texture_2d<f32>;
@group(1) @binding(1) var albedo_samp: sampler;
@group(1) @binding(2) var emissive_tex: texture_2d<f32>;

struct VsIn {
    @location(0) position: vec3<f32>,
    @location(1) normal: vec3<f32>,
    @location(2) color: vec4<f32>,
    @location(3) uv: vec2<f32>,
    @location(4) joints: vec4<f32>,
    @location(5) weights: vec4<f32>,
};

struct VsOut {
    @builtin(position) clip: vec4<f32>,
    @location(0) uv: vec2<f32>,
    @location(1) normal: vec3<f32>,
};

@vertex
fn vs_main(v: VsIn) -> VsOut {
    var o: VsOut;
    o.clip = u.ortho_vp * vec4<f32>(v.position, 1.0);
    o.uv = v.uv;
    o.normal = v.normal;
    return o;
}

fn card_oct_encode(n_in: vec3<f32>) -> vec2<f32> {
    var n = vec3<f32>(0.0, 1.0, 0.0);
    if (dot(n_in, n_in) > 0.000001) {
        n = normalize(n_in);
    }
    n = n / max(abs(n.x) + abs(n.y) + abs(n.z), 0.000001);
    var p = n.xy;
    if (n.z < 0.0) {
        p = (vec2<f32>(1.0) - abs(p.yx)) * select(vec2<f32>(-1.0), vec2<f32>(1.0), p >= vec2<f32>(0.0));
    }
    return p * 0.5 + vec2<f32>(0.5);
}

struct FsOut {
    @location(0) albedo: vec4<f32>,
    @location(1) emissive: vec4<f32>,
};

@fragment
fn fs_main(in: VsOut) -> FsOut {
    let albedo_sample = textureSample(albedo_tex, albedo_samp, in.uv).rgb;
    let emissive_sample = textureSample(emissive_tex, albedo_samp, in.uv).rgb;
    var albedo = u.base_color.rgb;
    if (u.base_color.w > 0.5) {
        albedo = albedo * albedo_sample;
    }
    var emissive = u.emissive.rgb;
    if (u.emissive.w > 0.5) {
        emissive = emissive * emissive_sample;
    }
    // Cards are two-sided: a surface facing away from the card's side is stored turned towards it.
    // The side is read from the depth row, which grows away from the card; the ±Y views are
    // mirrored, so the rasteriser's facing cannot tell.
    let toward = -vec3<f32>(u.ortho_vp[0].z, u.ortho_vp[1].z, u.ortho_vp[2].z);
    let n = select(in.normal, -in.normal, dot(in.normal, toward) < 0.0);
    let p = card_oct_encode(n);
    var o: FsOut;
    o.albedo = vec4<f32>(albedo, p.x);
    o.emissive = vec4<f32>(clamp(emissive, vec3<f32>(0.0), vec3<f32>(1.0)), p.y);
    return o;
}
