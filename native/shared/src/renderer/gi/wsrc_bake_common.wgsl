// World-space radiance cache bakes, shared part: one workgroup a probe, one invocation a texel of
// its 10 x 10 bordered octahedral tile; alpha = the probe's sun visibility.
struct WsrcBakeParams {
    sun_dir: vec4<f32>,
    sun_color: vec4<f32>,
    sky_color: vec4<f32>,
    grid: vec4<f32>,
    shadow_vps: array<mat4x4<f32>, 3>,
    shadow_splits: vec4<f32>,
    flags: vec4<f32>,
    ground_albedo: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: WsrcBakeParams;
@group(0) @binding(1) var shadow_atlas_0: texture_depth_2d;
@group(0) @binding(2) var shadow_atlas_1: texture_depth_2d;
@group(0) @binding(3) var shadow_atlas_2: texture_depth_2d;
@group(0) @binding(4) var shadow_samp: sampler_comparison;
@group(0) @binding(5) var wsrc_out: texture_storage_3d<rgba16float, write>;

// The interior texel a border texel repeats: corners fold twice, edges mirror along the edge.
fn wsrc_real_octel(p: vec2<u32>) -> vec2<u32> {
    let x = i32(p.x);
    let y = i32(p.y);
    let edge_x = x == 0 || x == 9;
    let edge_y = y == 0 || y == 9;
    if (edge_x && edge_y) {
        return vec2<u32>(select(0u, 7u, x == 0), select(0u, 7u, y == 0));
    }
    if (edge_y) {
        return vec2<u32>(u32(8 - x), u32(clamp(y - 1, 0, 7)));
    }
    if (edge_x) {
        return vec2<u32>(u32(clamp(x - 1, 0, 7)), u32(8 - y));
    }
    return vec2<u32>(p - vec2<u32>(1u));
}

// The probe's centre in the cascade the uniform names.
fn wsrc_probe_position(wg: vec3<u32>) -> vec3<f32> {
    let extent = u.grid.w;
    let cell = extent / 16.0;
    return u.grid.xyz - vec3<f32>(extent * 0.5) + (vec3<f32>(wg) + vec3<f32>(0.5)) * cell;
}

// Where a probe's texel lives in the atlas.
fn wsrc_atlas_texel(wg: vec3<u32>, lid: vec3<u32>) -> vec3<u32> {
    return vec3<u32>(10u * wg.x + lid.x, 10u * wg.y + lid.y, 16u * u32(u.flags.z) + wg.z);
}
