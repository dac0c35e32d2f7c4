// The uniform record of the probe traces.
struct TraceParams {
    view: mat4x4<f32>,
    proj: mat4x4<f32>,
    inv_view: mat4x4<f32>,
    proj_row01: vec4<f32>,
    size: vec4<u32>,
    params: vec4<f32>,
    sun_dir: vec4<f32>,
    sun_color: vec4<f32>,
    sky_color: vec4<f32>,
    clipmap: vec4<f32>,
    wsrc_cascades: array<vec4<f32>, 3>,
    shadow_vps: array<mat4x4<f32>, 3>,
    shadow_splits: vec4<f32>,
    shadow_params: vec4<f32>,
};

// A trace lane's probe ray: lane x picks the probe of its workgroup's row, lane y the ray. A lane
// of an invalid probe stores 0 here; only PROBE_RAY_TRACE lanes trace.
const PROBE_RAY_NONE: u32 = 0u;
const PROBE_RAY_INVALID: u32 = 1u;
const PROBE_RAY_TRACE: u32 = 2u;
struct ProbeRay {
    state: u32,
    dst: vec3<i32>,
    origin: vec3<f32>,  // world space, off the surface along the probe normal
    dir: vec3<f32>,
};

fn probe_ray(wg: vec3<u32>, lid: vec3<u32>) -> ProbeRay {
    var r: ProbeRay;
    let grid = u.size.zw;
    let probe_xy = vec2<u32>(wg.x * 8u + lid.x, wg.y);
    r.state = PROBE_RAY_NONE;
    if (probe_xy.x >= grid.x || probe_xy.y >= grid.y) {
        return r;
    }
    r.dst = vec3<i32>(vec2<i32>(probe_xy), i32(lid.y));
    let index = probe_xy.y * grid.x + probe_xy.x;
    let probe_pos = probes[index].world_pos;
    r.state = PROBE_RAY_INVALID;
    if (probe_pos.w < 0.5) {
        textureStore(radiance_out, r.dst, vec4<f32>(0.0));
        return r;
    }
    let n = safe_probe_direction(probes[index].normal.xyz, vec3<f32>(0.0, 1.0, 0.0));
    r.state = PROBE_RAY_TRACE;
    r.origin = probe_pos.xyz + 0.02 * n;
    r.dir = probe_trace_direction(lid.y, n, probe_pos.xyz, u32(u.params.x));
    return r;
}

// A hit's radiance, at least 0 and scaled down to the luminance cap.
fn capped(c: vec3<f32>) -> vec3<f32> {
    let v = max(c, vec3<f32>(0.0));
    let l = probe_luminance(v);
    return select(v, v * (u.params.w / l), l > u.params.w);
}
