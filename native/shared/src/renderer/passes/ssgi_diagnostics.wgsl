// SSGI diagnostics over the probe tiles: why a probe's history was kept or rejected, how much of
// it was kept, what its rays saw (cs_main), and its four integration stages (cs_integrated).
@group(0) @binding(0) var<uniform> u: TemporalParams;
@group(0) @binding(1) var radiance_tex: texture_3d<f32>;
@group(0) @binding(2) var history_tex: texture_3d<f32>;
@group(0) @binding(3) var<storage, read> probes: array<ProbeHeader>;
@group(0) @binding(4) var velocity_tex: texture_2d<f32>;
@group(0) @binding(5) var rejection_reason: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(6) var temporal_confidence: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(7) var current_radiance: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(8) var source_identity: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(9) var current_integrated: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(10) var history_integrated: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(11) var spatial_integrated: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(12) var ring_integrated: texture_storage_2d<rgba8unorm, write>;

fn tone(v: vec3<f32>) -> vec4<f32> {
    return vec4<f32>(vec3<f32>(1.0) - exp(-2.0 * max(v, vec3<f32>(0.0))), 1.0);
}

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let grid = grid_size();
    if (gid.x >= grid.x * 8u || gid.y >= grid.y * 8u) {
        return;
    }
    let px = vec2<i32>(gid.xy);
    let probe_xy = gid.xy / 8u;
    let lane = (gid.y % 8u) * 8u + (gid.x % 8u);
    let probe = probes[probe_xy.y * grid.x + probe_xy.x];
    let reset = u.params.y > 0.5;
    var stage = 0u;
    var chosen = -1;
    if (probe.world_pos.w > 0.5) {
        chosen = find_previous(probe.world_pos, probe.normal, probe_xy, &stage);
    }
    let accepted = stage == 4u && chosen >= 0;
    let current = probe.diffuse;
    var history = vec4<f32>(0.0);
    if (chosen >= 0) {
        history = probes[chosen].previous_diffuse;
    }
    let finite = probe_finite4(current) && probe_finite4(history);
    let alpha = select(u.confidence.z, 1.0, reset || !accepted);
    var reason = vec3<f32>(1.0, 0.1, 0.0);
    if (stage == 0u || reset) {
        reason = vec3<f32>(0.25, 0.25, 0.25);
    } else if (!finite) {
        reason = vec3<f32>(1.0, 0.0, 0.8);
    } else if (accepted) {
        reason = vec3<f32>(0.05, 0.65, 0.10);
    } else if (stage == 3u) {
        reason = vec3<f32>(0.0, 0.8, 1.0);
    }
    textureStore(rejection_reason, px, vec4<f32>(reason, 1.0));
    var heat = 0.0;
    var retained = 0.0;
    if (accepted && finite && !reset) {
        heat = 1.0 - exp(-4.0 * max(probe_luminance(current.rgb), 0.0));
        retained = clamp(1.0 - alpha, 0.0, 1.0);
    }
    textureStore(temporal_confidence, px, vec4<f32>(clamp(4.0 * probe_bounded(current.w), 0.0, 1.0), heat, retained, 1.0));
    var sample = vec4<f32>(0.0);
    if (lane < PROBE_TRACE_RAYS) {
        sample = bounded_probe_history(textureLoad(radiance_tex, vec3<i32>(vec2<i32>(probe_xy), i32(lane)), 0));
    }
    textureStore(current_radiance, px, tone(sample.rgb));
    var identity = vec4<f32>(0.0, 0.0, 0.0, 1.0);
    if (u.confidence.x > 0.5 && lane < PROBE_TRACE_RAYS) {
        let id = u32(round(max(sample.a, 0.0)));
        identity = vec4<f32>(f32(id & 255u) / 255.0, f32((id >> 8u) & 255u) / 255.0, select(0.0, 1.0, id > 0u), 1.0);
    }
    textureStore(source_identity, px, identity);
}

@compute @workgroup_size(8, 8, 1)
fn cs_integrated(@builtin(global_invocation_id) gid: vec3<u32>) {
    let grid = grid_size();
    if (gid.x >= grid.x * 8u || gid.y >= grid.y * 8u) {
        return;
    }
    let px = vec2<i32>(gid.xy);
    let probe_xy = gid.xy / 8u;
    let probe = probes[probe_xy.y * grid.x + probe_xy.x];
    textureStore(current_integrated, px, tone(bounded_probe_history(probe.current_diffuse).rgb));
    textureStore(history_integrated, px, tone(bounded_probe_history(probe.previous_diffuse).rgb));
    let spatial = bounded_probe_history(textureLoad(history_tex, vec3<i32>(vec2<i32>(probe_xy), 0), 0));
    textureStore(spatial_integrated, px, tone(spatial.rgb));
    textureStore(ring_integrated, px, tone(bounded_probe_history(probe.diffuse).rgb));
}
