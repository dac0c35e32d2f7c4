// World-space radiance cache, analytic bake: one workgroup a probe, one invocation a texel of its
// 10 x 10 bordered octahedral tile. Radiance = sun (with the directional shadow) + sky + a
// ground bounce; alpha = the probe's sun visibility.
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

// One comparison sample of the widest directional cascade; 0 outside its box.
fn probe_shadow(p: vec3<f32>) -> f32 {
    if (u.flags.y <= 0.5) {
        return 1.0;
    }
    let m = u.shadow_vps[2];
    let clip = m * vec4<f32>(p, 1.0);
    if (clip.w <= 0.0) {
        return 0.0;
    }
    let ndc = clip.xyz / clip.w;
    if (any(abs(ndc.xy) > vec2<f32>(1.0)) || ndc.z < 0.0 || ndc.z > 1.0) {
        return 0.0;
    }
    let row_x = vec3<f32>(m[0].x, m[1].x, m[2].x);
    let row_z = vec3<f32>(m[0].z, m[1].z, m[2].z);
    let texel = 2.0 / max(length(row_x) * f32(textureDimensions(shadow_atlas_2).x), 1e-20);
    let uv = vec2<f32>(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
    return textureSampleCompareLevel(shadow_atlas_2, shadow_samp, uv, ndc.z - u.flags.x * texel * length(row_z));
}

@compute @workgroup_size(10, 10, 1)
fn cs_main(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
    if (any(wg >= vec3<u32>(16u))) {
        return;
    }
    let extent = u.grid.w;
    let cell = extent / 16.0;
    let probe = u.grid.xyz - vec3<f32>(extent * 0.5) + (vec3<f32>(wg) + vec3<f32>(0.5)) * cell;
    let octel = wsrc_real_octel(lid.xy);
    let dir = oct_decode((vec2<f32>(octel) + vec2<f32>(0.5)) / 8.0);
    let shadow = probe_shadow(probe);
    let sun = u.sun_color.rgb;
    let sky = u.sky_color.rgb;
    let up = clamp(dir.y * 0.5 + 0.5, 0.0, 1.0);
    let down = clamp(-dir.y, 0.0, 1.0);
    let radiance = sun * max(dot(dir, u.sun_dir.xyz), 0.0) * shadow + sky * (up * up) +
        u.ground_albedo.rgb * (sun * max(u.sun_dir.y, 0.0) * shadow + 0.5 * sky) * (down * down);
    let cascade = u32(u.flags.z);
    let at = vec3<u32>(10u * wg.x + lid.x, 10u * wg.y + lid.y, 16u * cascade + wg.z);
    textureStore(wsrc_out, at, vec4<f32>(radiance, shadow));
}
