// Screen trace of the probe rays through the Hi-Z pyramid, reading the lit HDR image at hits.

@group(0) @binding(0) var<uniform> u: TraceParams;
@group(0) @binding(1) var<storage, read> probes: array<ProbeHeader>;
@group(0) @binding(2) var hiz0: texture_2d<f32>;
@group(0) @binding(3) var hiz1: texture_2d<f32>;
@group(0) @binding(4) var hiz2: texture_2d<f32>;
@group(0) @binding(5) var hiz3: texture_2d<f32>;
@group(0) @binding(6) var hiz4: texture_2d<f32>;
@group(0) @binding(7) var hiz_samp: sampler;
@group(0) @binding(8) var hdr_tex: texture_2d<f32>;
@group(0) @binding(9) var hdr_samp: sampler;
@group(0) @binding(10) var radiance_out: texture_storage_3d<rgba16float, write>;
@group(0) @binding(11) var history_in: texture_3d<f32>;

fn hiz_at(uv: vec2<f32>, level: i32) -> f32 {
    switch clamp(level, 0, 4) {
        case 0: { return textureSampleLevel(hiz0, hiz_samp, uv, 0.0).r; }
        case 1: { return textureSampleLevel(hiz1, hiz_samp, uv, 0.0).r; }
        case 2: { return textureSampleLevel(hiz2, hiz_samp, uv, 0.0).r; }
        case 3: { return textureSampleLevel(hiz3, hiz_samp, uv, 0.0).r; }
        default: { return textureSampleLevel(hiz4, hiz_samp, uv, 0.0).r; }
    }
}

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
    let pr = probe_ray(wg, lid);
    if (pr.state != PROBE_RAY_TRACE) {
        return;
    }
    let dst = pr.dst;
    let origin_world = pr.origin;
    let dir_world = pr.dir;
    let origin = (u.view * vec4<f32>(origin_world, 1.0)).xyz;
    let dir = normalize((u.view * vec4<f32>(dir_world, 0.0)).xyz);
    let max_t = max(u.params.z, 0.06);
    let factor = pow(max_t / 0.05, 1.0 / 14.0);
    var t = 0.05;
    var prev_t = 0.0;
    var result = vec4<f32>(0.0);
    for (var i = 0u; i < 14u; i = i + 1u) {
        let q = origin + dir * t;
        let clip = u.proj * vec4<f32>(q, 1.0);
        if (clip.w <= 0.0) {
            break;
        }
        let ndc = clip.xyz / clip.w;
        if (abs(ndc.x) > 1.0 || abs(ndc.y) > 1.0 || ndc.z < 0.0 || ndc.z > 1.0) {
            break;
        }
        let uv = vec2<f32>(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
        let level = clamp(i32(floor(log2(max((t - prev_t) / 0.05, 1.0)))), 0, 4);
        let coarse = hiz_at(uv, level);
        let fine = hiz_at(uv, 0);
        let ray_depth = -q.z;
        if (coarse < HIZ_SKY_Z * 0.5 && fine < HIZ_SKY_Z * 0.5 && ray_depth >= coarse && ray_depth >= fine) {
            let hdr = bounded_probe_history(textureSampleLevel(hdr_tex, hdr_samp, uv, 0.0)).rgb;
            let fall = 1.0 - (t / max_t) * (t / max_t);
            var c = max(hdr, vec3<f32>(0.0)) * fall;
            let l = probe_luminance(c);
            if (l > u.params.w) {
                c = c * (u.params.w / l);
            }
            result = vec4<f32>(c * u.params.y, t);
            break;
        }
        prev_t = t;
        t = t * factor;
    }
    textureStore(radiance_out, dst, bounded_probe_history(result));
}
