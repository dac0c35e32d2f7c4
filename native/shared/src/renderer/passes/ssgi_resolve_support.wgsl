// How well each half-resolution pixel is supported by the probes around it, from the resolve's
// own geometry, and whether its history would be accepted.
@group(0) @binding(0) var<uniform> u: ResolveParams;
@group(0) @binding(1) var<storage, read> probes: array<ProbeHeader>;
@group(0) @binding(2) var hiz0: texture_2d<f32>;
@group(0) @binding(3) var resolve_support: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(4) var resolve_geometry: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(5) var resolve_plane_ratios: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(6) var resolve_plane_ratio_w: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(7) var previous_resolve: texture_2d<f32>;
@group(0) @binding(8) var velocity_tex: texture_2d<f32>;

@compute @workgroup_size(8, 8, 1)
fn cs_resolve_support(@builtin(global_invocation_id) gid: vec3<u32>) {
    let half = u.size.xy;
    if (gid.x >= half.x || gid.y >= half.y) {
        return;
    }
    let px = vec2<i32>(gid.xy);
    let z = textureLoad(hiz0, px, 0).r;
    if (!(z < HIZ_SKY_Z * 0.5)) {
        textureStore(resolve_support, px, vec4<f32>(0.0));
        textureStore(resolve_geometry, px, vec4<f32>(0.0));
        textureStore(resolve_plane_ratios, px, vec4<f32>(0.0));
        textureStore(resolve_plane_ratio_w, px, vec4<f32>(0.0));
        return;
    }
    let g = pixel_geometry(gid.xy, z);
    let grid = vec2<i32>(u.size.zw);
    let spacing = probe_spacing(z, u.proj_row01.x, f32(half.x));
    let sigma = 0.015 + 0.12 * spacing;
    let limit = 3.0 * (0.08 + 0.85 * spacing);
    let gp = vec2<f32>(gid.xy) / 8.0 - vec2<f32>(0.5);
    let base = vec2<i32>(floor(gp));
    let f = smoothstep(vec2<f32>(0.0), vec2<f32>(1.0), gp - floor(gp));
    var valid = 0u;
    var normal_ok = 0u;
    var plane_ok = 0u;
    var coherent_count = 0u;
    var strict_w = 0.0;
    var fallback_count = 0u;
    var fallback_w = 0.0;
    var ratios = vec4<f32>(4.0);
    var best_ratio = 4.0;
    for (var k = 0; k < 4; k = k + 1) {
        let o = vec2<i32>(k & 1, k >> 1);
        let c = clamp(base + o, vec2<i32>(0, 0), grid - vec2<i32>(1, 1));
        let cw = select(1.0 - f.x, f.x, o.x == 1) * select(1.0 - f.y, f.y, o.y == 1);
        let probe = probes[c.y * grid.x + c.x];
        if (probe.world_pos.w < 0.5) {
            continue;
        }
        valid = valid + 1u;
        let pn = safe_probe_direction(probe.normal.xyz, vec3<f32>(0.0, 1.0, 0.0));
        let nn = dot(g.normal, pn);
        let plane_error = abs(dot(g.world - probe.world_pos.xyz, pn));
        let ratio = min(plane_error / limit, 4.0);
        ratios[k] = ratio;
        best_ratio = min(best_ratio, ratio);
        let n_good = nn >= 0.65;
        let p_good = ratio <= 1.0;
        normal_ok = normal_ok + select(0u, 1u, n_good);
        plane_ok = plane_ok + select(0u, 1u, p_good);
        let w = cw * exp(-0.5 * plane_error * plane_error / (sigma * sigma)) * pow(max(nn, 0.0), 8.0) *
                smoothstep(0.72, 0.82, nn) * (1.0 - smoothstep(2.0, 3.0, plane_error / sigma));
        strict_w = strict_w + w;
        if (n_good && p_good) {
            coherent_count = coherent_count + 1u;
            if (w <= 0.0) {
                fallback_count = fallback_count + 1u;
                fallback_w = fallback_w + max(cw, 0.125);
            }
        }
    }
    let unsupported = coherent_count < 4u && !(strict_w > 0.0001) && !(fallback_count >= 2u && fallback_w >= 0.25);
    textureStore(resolve_support, px, vec4<f32>(select(0.0, 1.0, unsupported), f32(coherent_count) / 4.0, clamp(strict_w, 0.0, 1.0), 1.0));
    textureStore(resolve_geometry, px,
                 vec4<f32>(f32(normal_ok) / 4.0, f32(plane_ok) / 4.0, clamp(best_ratio / 4.0, 0.0, 1.0), f32(valid) / 4.0));
    textureStore(resolve_plane_ratios, px, vec4<f32>(ratios.x / 4.0, ratios.y / 4.0, ratios.z / 4.0, 1.0));
    let uv = (vec2<f32>(gid.xy) + vec2<f32>(0.5)) / vec2<f32>(half);
    let vsize = vec2<i32>(textureDimensions(velocity_tex));
    let vpx = clamp(vec2<i32>(uv * vec2<f32>(vsize)), vec2<i32>(0, 0), vsize - vec2<i32>(1, 1));
    let v = textureLoad(velocity_tex, vpx, 0).xy;
    let prev_uv = vec2<f32>(uv.x - v.x, uv.y + v.y);
    var accepted = 0.0;
    var depth_error = 0.0;
    if (all(prev_uv >= vec2<f32>(0.0)) && all(prev_uv <= vec2<f32>(1.0))) {
        let hpx = clamp(vec2<i32>(prev_uv * vec2<f32>(half)), vec2<i32>(0, 0), vec2<i32>(half) - vec2<i32>(1, 1));
        let history = bounded_probe_history(textureLoad(previous_resolve, hpx, 0));
        let expected = -(u.prev_view * vec4<f32>(g.world, 1.0)).z;
        let tolerance = 0.04 + 0.015 * z;
        depth_error = abs(history.a - expected) / tolerance;
        accepted = select(0.0, 1.0, depth_error <= 1.0);
    }
    textureStore(resolve_plane_ratio_w, px, vec4<f32>(ratios.w / 4.0, accepted, clamp(depth_error / 4.0, 0.0, 1.0), 1.0));
}
