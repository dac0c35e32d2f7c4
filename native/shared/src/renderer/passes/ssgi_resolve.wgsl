// Probe resolve: the four probes around each half-resolution pixel, weighted by geometry, with
// a reprojected history under camera motion.

@group(0) @binding(0) var<uniform> u: ResolveParams;
@group(0) @binding(1) var<storage, read> probes: array<ProbeHeader>;
@group(0) @binding(2) var probe_radiance: texture_3d<f32>;
@group(0) @binding(3) var probe_samp: sampler;
@group(0) @binding(4) var hiz0: texture_2d<f32>;
@group(0) @binding(5) var hiz_samp: sampler;
@group(0) @binding(6) var history_tex: texture_2d<f32>;
@group(0) @binding(7) var velocity_tex: texture_2d<f32>;
@group(0) @binding(8) var resolve_out: texture_storage_2d<rgba16float, write>;

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let half = u.size.xy;
    if (gid.x >= half.x || gid.y >= half.y) {
        return;
    }
    let px = vec2<i32>(gid.xy);
    let z = textureLoad(hiz0, px, 0).r;
    if (!(z < HIZ_SKY_Z * 0.5)) {
        textureStore(resolve_out, px, vec4<f32>(0.0));
        return;
    }
    let g = pixel_geometry(gid.xy, z);
    let grid = vec2<i32>(u.size.zw);
    let spacing = probe_spacing(z, u.proj_row01.x, f32(half.x));
    let sigma = 0.015 + 0.12 * spacing;
    let coherent_limit = 3.0 * (0.08 + 0.85 * spacing);
    let broad_only = g.facing <= 0.65;
    let blended = !broad_only && g.facing < 0.80;
    let gp = vec2<f32>(gid.xy) / 8.0 - vec2<f32>(0.5);
    let base = vec2<i32>(floor(gp));
    let f = smoothstep(vec2<f32>(0.0), vec2<f32>(1.0), gp - floor(gp));
    var strict_sum = vec3<f32>(0.0);
    var strict_w = 0.0;
    var fallback_sum = vec3<f32>(0.0);
    var fallback_w = 0.0;
    var fallback_count = 0u;
    var strong_count = 0u;
    for (var k = 0; k < 4; k = k + 1) {
        let o = vec2<i32>(k & 1, k >> 1);
        let c = clamp(base + o, vec2<i32>(0, 0), grid - vec2<i32>(1, 1));
        let cw = select(1.0 - f.x, f.x, o.x == 1) * select(1.0 - f.y, f.y, o.y == 1);
        // Only the fields the resolve reads are loaded.
        let index = c.y * grid.x + c.x;
        let probe_pos = probes[index].world_pos;
        if (probe_pos.w < 0.5) {
            continue;
        }
        let pn = safe_probe_direction(probes[index].normal.xyz, vec3<f32>(0.0, 1.0, 0.0));
        let nn = dot(g.normal, pn);
        let plane_error = abs(dot(g.world - probe_pos.xyz, pn));
        let radiance = bounded_probe_history(textureLoad(probe_radiance, vec3<i32>(c, 0), 0)).rgb;
        let n2 = max(nn, 0.0) * max(nn, 0.0);
        let n4 = n2 * n2;
        let w = cw * exp(-0.5 * plane_error * plane_error / (sigma * sigma)) * (n4 * n4) *
                smoothstep(0.72, 0.82, nn) * (1.0 - smoothstep(2.0, 3.0, plane_error / sigma));
        strict_sum = strict_sum + radiance * w;
        strict_w = strict_w + w;
        if (nn >= 0.65 && plane_error <= coherent_limit) {
            var fw = max(cw, 0.125);
            let previous = probes[index].previous_diffuse;
            var fc = bounded_probe_history(previous).rgb * probe_bounded(previous.w);
            if (blended) {
                fw = cw;
                fc = radiance;
            }
            fallback_sum = fallback_sum + fc * fw;
            fallback_w = fallback_w + fw;
            fallback_count = fallback_count + 1u;
            if (fw >= 0.75) {
                strong_count = strong_count + 1u;
            }
        }
    }
    let strict = select(vec3<f32>(0.0), strict_sum / strict_w, strict_w > 0.0001);
    let fallback = select(vec3<f32>(0.0), fallback_sum / fallback_w, fallback_w > 0.0);
    let fallback_ok = fallback_count >= 2u && fallback_w >= 0.25;
    var current = vec3<f32>(0.0);
    if (broad_only && fallback_ok) {
        current = fallback;
    } else if (blended && fallback_count == 4u && strong_count == 4u) {
        current = mix(fallback, strict, smoothstep(0.65, 0.80, g.facing));
    } else if (strict_w > 0.0001) {
        current = strict;
    } else if (fallback_ok) {
        current = fallback;
    }
    current = current * u.params.y;

    var result = current;
    let floor_w = u.params.z;
    // The reprojected history needs a moved camera and a weight floor below 1.
    if (floor_w < 0.999 && u.params.w > 0.5) {
        let vsize = vec2<i32>(textureDimensions(velocity_tex));
        let uv = (vec2<f32>(gid.xy) + vec2<f32>(0.5)) / vec2<f32>(half);
        let vpx = clamp(vec2<i32>(uv * vec2<f32>(vsize)), vec2<i32>(0, 0), vsize - vec2<i32>(1, 1));
        let v = textureLoad(velocity_tex, vpx, 0).xy;
        let motion = smoothstep(1e-6, 5e-5, length(vec2<f32>(probe_bounded(v.x), probe_bounded(v.y))));
        let prev_uv = vec2<f32>(uv.x - v.x, uv.y + v.y);
        let on_screen = all(prev_uv >= vec2<f32>(0.0)) && all(prev_uv <= vec2<f32>(1.0));
        if (motion > 0.0 && on_screen) {
            let hpx = clamp(vec2<i32>(prev_uv * vec2<f32>(half)), vec2<i32>(0, 0),
                            vec2<i32>(half) - vec2<i32>(1, 1));
            let history = bounded_probe_history(textureLoad(history_tex, hpx, 0));
            let expected = -(u.prev_view * vec4<f32>(g.world, 1.0)).z;
            if (abs(history.a - expected) <= 0.04 + 0.015 * z) {
                result = mix(history.rgb, current, max(mix(1.0, 1.0 / 64.0, motion), floor_w));
            }
        }
    }
    textureStore(resolve_out, px, bounded_probe_history(vec4<f32>(result, z)));
}
