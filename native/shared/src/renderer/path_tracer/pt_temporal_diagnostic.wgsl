// Why the realtime path tracer kept or dropped each trace texel's history: reason colour,
// motion, reprojected uv and confidence, one RGBA8 image each at the trace size.
const DIAG_SKY_DEPTH: f32 = 0.9999999;

@group(0) @binding(0) var<uniform> u: PtParams;
@group(0) @binding(1) var<storage, read> accum_now: array<vec4<f32>>;
@group(0) @binding(2) var<storage, read> moments_now: array<vec4<f32>>;
@group(0) @binding(3) var<storage, read> moments_prev: array<vec4<f32>>;
@group(0) @binding(4) var scene_depth: texture_depth_2d;
@group(0) @binding(5) var motion_tex: texture_2d<f32>;
@group(0) @binding(6) var out_reason: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(7) var out_motion: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(8) var out_uv: texture_storage_2d<rgba8unorm, write>;
@group(0) @binding(9) var out_confidence: texture_storage_2d<rgba8unorm, write>;

const REASON_GREY: vec3<f32> = vec3<f32>(0.25, 0.25, 0.25);
const REASON_RED: vec3<f32> = vec3<f32>(1.0, 0.05, 0.02);
const REASON_MAGENTA: vec3<f32> = vec3<f32>(1.0, 0.0, 0.8);
const REASON_CYAN: vec3<f32> = vec3<f32>(0.0, 0.9, 1.0);
const REASON_BLUE: vec3<f32> = vec3<f32>(0.05, 0.25, 1.0);
const REASON_GREEN: vec3<f32> = vec3<f32>(0.05, 0.65, 0.10);

fn diag_finite(v: vec4<f32>) -> bool {
    // NaN fails every comparison, so this also rejects it.
    return all(abs(v) <= vec4<f32>(1e20));
}

fn diag_lin_depth(d: f32) -> f32 {
    return 0.02 / max(1.0 - d, 1e-6);
}

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(global_invocation_id) gid3: vec3<u32>) {
    let tsize = u.size.xy;
    let gid = gid3.xy;
    if (gid.x >= tsize.x || gid.y >= tsize.y) {
        return;
    }
    let full = max(u.ext.xy, vec2<u32>(1u));
    var px = gid;
    if (full.x > tsize.x) {
        px = min((gid * full) / tsize, full - vec2<u32>(1u));
    }
    let idx = gid.y * tsize.x + gid.x;
    let a = accum_now[idx];
    let m = moments_now[idx];
    let depth = m.w;
    let sky = depth >= DIAG_SKY_DEPTH;
    let seeded = u.size.w == 0u;
    let cur_finite = diag_finite(a) && diag_finite(m);
    let vel = textureLoad(motion_tex, vec2<i32>(px), 0).xy;
    let moving = abs(vel.x) + abs(vel.y) > 1e-5;

    var prev_uv = vec2<f32>(0.0);
    var ref_depth = 0.0;
    var in_bounds = false;
    if (!seeded && !sky && cur_finite) {
        let uv = (vec2<f32>(px) + 0.5) / vec2<f32>(full);
        let h = u.inv_vp * vec4<f32>(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, depth, 1.0);
        let world = h.xyz / h.w;
        var projected = false;
        if (moving) {
            prev_uv = vec2<f32>(uv.x - vel.x, uv.y + vel.y);
            ref_depth = diag_lin_depth(depth);
            projected = true;
        } else {
            let c = u.prev_vp * vec4<f32>(world, 1.0);
            if (c.w > 1e-4) {
                let ndc = c.xyz / c.w;
                prev_uv = vec2<f32>(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
                ref_depth = diag_lin_depth(ndc.z);
                projected = true;
            }
        }
        in_bounds = projected && all(prev_uv >= vec2<f32>(0.0)) && all(prev_uv < vec2<f32>(1.0)) && ref_depth > 0.0;
    }

    var history_finite = true;
    var mass = 0.0;
    var retained = false;
    if (in_bounds) {
        let p = prev_uv * vec2<f32>(tsize) - 0.5;
        let base = floor(p);
        let f = p - base;
        let tol = 0.1 * ref_depth + 0.02;
        for (var k = 0u; k < 4u; k = k + 1u) {
            let o = vec2<u32>(k & 1u, k >> 1u);
            let t = vec2<i32>(base) + vec2<i32>(o);
            if (t.x < 0 || t.y < 0 || t.x >= i32(tsize.x) || t.y >= i32(tsize.y)) {
                continue;
            }
            let mp = moments_prev[u32(t.y) * tsize.x + u32(t.x)];
            if (!diag_finite(mp)) {
                history_finite = false;
                continue;
            }
            if (mp.w >= DIAG_SKY_DEPTH || abs(diag_lin_depth(mp.w) - ref_depth) > tol) {
                continue;
            }
            let wx = select(1.0 - f.x, f.x, o.x == 1u);
            let wy = select(1.0 - f.y, f.y, o.y == 1u);
            mass = mass + wx * wy + 1e-4;
        }
        if (mass <= 1e-3) {
            // Footprint test: the nearest previous texel against the depth range of this
            // texel's full-resolution block.
            let near = vec2<u32>(clamp(round(base + f), vec2<f32>(0.0), vec2<f32>(tsize - vec2<u32>(1u))));
            let np = moments_prev[near.y * tsize.x + near.x];
            if (!diag_finite(np)) {
                history_finite = false;
            }
            let ratio = max(full / tsize, vec2<u32>(1u));
            var low = 1e30;
            var high = 0.0;
            for (var k = 0u; k < 4u; k = k + 1u) {
                let o = vec2<u32>(k & 1u, k >> 1u) * (ratio - vec2<u32>(1u));
                let c = min(px + o, full - vec2<u32>(1u));
                let d = textureLoad(scene_depth, vec2<i32>(c), 0);
                if (d >= DIAG_SKY_DEPTH) {
                    continue;
                }
                let z = diag_lin_depth(d);
                low = min(low, z);
                high = max(high, z);
            }
            if (history_finite && np.w < DIAG_SKY_DEPTH && np.z > 0.0 && high > 0.0 && low < 1e29) {
                let zs = diag_lin_depth(np.w);
                let w = 0.1 * zs + 0.02;
                retained = zs > low - w && zs < high + w;
            }
        }
    }

    var reason = REASON_GREEN;
    if (seeded || sky) {
        reason = REASON_GREY;
    } else if (!in_bounds) {
        reason = REASON_RED;
    } else if (!cur_finite || !history_finite || mass <= 1e-3) {
        reason = select(REASON_MAGENTA, REASON_CYAN, retained && cur_finite && history_finite);
    } else if (moving) {
        reason = REASON_BLUE;
    }

    let motion = clamp(vec3<f32>(0.5 + 32.0 * vel.x, 0.5 - 32.0 * vel.y, 64.0 * length(vel)), vec3<f32>(0.0),
                       vec3<f32>(1.0));
    let uv_out = vec3<f32>(clamp(prev_uv, vec2<f32>(0.0), vec2<f32>(1.0)), select(0.0, 1.0, in_bounds && history_finite));
    var heat = 1.0;
    var length_out = 0.0;
    var kept = 0.0;
    if (cur_finite) {
        heat = 1.0 - exp(-10.0 * max(a.w, 0.0));
        if (!sky) {
            length_out = clamp(m.z / 32.0, 0.0, 1.0);
        }
    }
    if (retained) {
        kept = 1.0;
    } else if (cur_finite && m.z > 1.0 && in_bounds) {
        kept = 1.0 - max(1.0 / m.z, 0.1);
    }
    let pixel = vec2<i32>(gid);
    textureStore(out_reason, pixel, vec4<f32>(reason, 1.0));
    textureStore(out_motion, pixel, vec4<f32>(motion, 1.0));
    textureStore(out_uv, pixel, vec4<f32>(uv_out, 1.0));
    textureStore(out_confidence, pixel, vec4<f32>(clamp(vec3<f32>(heat, length_out, kept), vec3<f32>(0.0),
                                                        vec3<f32>(1.0)), 1.0));
}
