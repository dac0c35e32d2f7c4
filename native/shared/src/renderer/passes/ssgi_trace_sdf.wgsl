// Probe rays sphere-traced through the scene distance-field clipmap; a hit reads the radiance of
// the mesh card facing the ray, a miss the world-space radiance cache. With transparent GI the
// transmissive instances (not in the field) tint what lies behind them and add their own colour.

const ALDER_TRANSPARENT_GI: bool = false;
const SDF_CARD_SLOTS_PER_ROW: u32 = 64u;
const SDF_CARD_SLOT_PX: u32 = 16u;
const WSRC_GRID_RES: u32 = 16u;
const SDF_RES: i32 = 64;
const SDF_FAR: f32 = 1e4;

@group(0) @binding(0) var<uniform> u: TraceParams;
@group(0) @binding(1) var<storage, read> probes: array<ProbeHeader>;
@group(0) @binding(2) var clipmap: texture_3d<f32>;
@group(0) @binding(3) var clipmap_samp: sampler;
@group(0) @binding(4) var radiance_out: texture_storage_3d<rgba16float, write>;
@group(0) @binding(5) var<storage, read> instances: array<InstanceGiData>;
@group(0) @binding(6) var card_atlas: texture_2d<f32>;
@group(0) @binding(7) var card_samp: sampler;
@group(0) @binding(8) var wsrc_atlas: texture_3d<f32>;
@group(0) @binding(9) var wsrc_samp: sampler;
@group(0) @binding(10) var history_in: texture_3d<f32>;

// The field at a point: the voxel it lies in (1e4 outside the clipmap).
fn sdf_nearest(p: vec3<f32>) -> f32 {
    let g = (p - u.clipmap.xyz) / u.clipmap.w + vec3<f32>(0.5);
    if (any(g < vec3<f32>(0.0)) || any(g >= vec3<f32>(1.0))) {
        return SDF_FAR;
    }
    return textureSampleLevel(clipmap, clipmap_samp, g, 0.0).r;
}

// Trilinear between voxel centres, for the hit refinement and its gradient.
fn sdf_smooth(p: vec3<f32>) -> f32 {
    let g = ((p - u.clipmap.xyz) / u.clipmap.w + vec3<f32>(0.5)) * f32(SDF_RES) - vec3<f32>(0.5);
    if (any(g < vec3<f32>(-0.5)) || any(g > vec3<f32>(f32(SDF_RES) - 0.5))) {
        return SDF_FAR;
    }
    let base = floor(g);
    let f = g - base;
    let b = vec3<i32>(base);
    var v: array<f32, 8>;
    for (var k = 0; k < 8; k = k + 1) {
        let o = vec3<i32>(k & 1, (k >> 1) & 1, (k >> 2) & 1);
        let c = clamp(b + o, vec3<i32>(0), vec3<i32>(SDF_RES - 1));
        v[k] = textureLoad(clipmap, c, 0).r;
    }
    let x00 = mix(v[0], v[1], f.x);
    let x10 = mix(v[2], v[3], f.x);
    let x01 = mix(v[4], v[5], f.x);
    let x11 = mix(v[6], v[7], f.x);
    return mix(mix(x00, x10, f.y), mix(x01, x11, f.y), f.z);
}

fn sdf_gradient(p: vec3<f32>, h: f32) -> vec3<f32> {
    let dx = sdf_smooth(p + vec3<f32>(h, 0.0, 0.0)) - sdf_smooth(p - vec3<f32>(h, 0.0, 0.0));
    let dy = sdf_smooth(p + vec3<f32>(0.0, h, 0.0)) - sdf_smooth(p - vec3<f32>(0.0, h, 0.0));
    let dz = sdf_smooth(p + vec3<f32>(0.0, 0.0, h)) - sdf_smooth(p - vec3<f32>(0.0, 0.0, h));
    return vec3<f32>(dx, dy, dz);
}

// +X 0, -X 1, +Y 2, -Y 3, +Z 4, -Z 5 by the dominant axis.
fn dominant_face(n: vec3<f32>) -> u32 {
    let a = abs(n);
    if (a.x >= a.y && a.x >= a.z) {
        return select(1u, 0u, n.x >= 0.0);
    }
    if (a.y >= a.z) {
        return select(3u, 2u, n.y >= 0.0);
    }
    return select(5u, 4u, n.z >= 0.0);
}

// The card texel of a point across the instance's box on the face's two axes.
fn card_radiance(inst: InstanceGiData, face: u32, p: vec3<f32>) -> vec3<f32> {
    let lo = inst.world_aabb_min.xyz;
    let hi = inst.world_aabb_max.xyz;
    let t = clamp((p - lo) / max(hi - lo, vec3<f32>(0.0001)), vec3<f32>(0.0), vec3<f32>(1.0));
    var uv = vec2<f32>(t.y, t.z);
    if (face >= 4u) {
        uv = vec2<f32>(t.x, t.y);
    } else if (face >= 2u) {
        uv = vec2<f32>(t.x, t.z);
    }
    if ((face & 1u) == 1u) {
        uv.x = 1.0 - uv.x;
    }
    uv.y = 1.0 - uv.y;
    let slot = u32(max(inst.card_slot.x, 0.0)) + face;
    let cell = vec2<f32>(f32(slot % SDF_CARD_SLOTS_PER_ROW), f32(slot / SDF_CARD_SLOTS_PER_ROW));
    let px = cell * f32(SDF_CARD_SLOT_PX) + vec2<f32>(1.0) + uv * f32(SDF_CARD_SLOT_PX - 2u);
    let size = vec2<f32>(textureDimensions(card_atlas));
    return textureSampleLevel(card_atlas, card_samp, px / size, 0.0).rgb;
}

// The smallest carded instance box (grown by 0.05) holding the point; when none holds it, the
// nearest within `reach` (the field places a surface only to within a fraction of a voxel, so a
// thin wall's hit may land just outside its box); -1 when there is none.
fn instance_at(p: vec3<f32>, reach: f32) -> i32 {
    let count = min(u32(max(u.shadow_params.w, 0.0)), arrayLength(&instances));
    var best = -1;
    var best_volume = 3.4e38;
    var near = -1;
    var near_dist = reach;
    for (var i = 0u; i < count; i = i + 1u) {
        let inst = instances[i];
        if (inst.card_slot.w <= 0.5 || (ALDER_TRANSPARENT_GI && inst.mat_params.z > 0.0)) {
            continue;
        }
        let lo = inst.world_aabb_min.xyz - vec3<f32>(0.05);
        let hi = inst.world_aabb_max.xyz + vec3<f32>(0.05);
        if (any(p < lo) || any(p > hi) || any(p != p)) {
            let outside = length(max(max(lo - p, p - hi), vec3<f32>(0.0)));
            if (outside <= near_dist) {
                near_dist = outside;
                near = i32(i);
            }
            continue;
        }
        let e = hi - lo;
        let volume = e.x * e.y * e.z;
        if (volume < best_volume) {
            best_volume = volume;
            best = i32(i);
        }
    }
    return select(near, best, best >= 0);
}

// The radiance cache along a direction at a point: the first cascade that holds it.
fn wsrc_radiance(p: vec3<f32>, dir: vec3<f32>) -> vec3<f32> {
    for (var c = 0u; c < 3u; c = c + 1u) {
        let cascade = u.wsrc_cascades[c];
        if (cascade.w <= 0.0) {
            continue;
        }
        let g = (p - cascade.xyz) / cascade.w + vec3<f32>(0.5);
        if (any(g < vec3<f32>(0.0)) || any(g >= vec3<f32>(1.0))) {
            continue;
        }
        let probe = min(vec3<u32>(g * f32(WSRC_GRID_RES)), vec3<u32>(WSRC_GRID_RES - 1u));
        let oct = vec2<f32>(0.1) + 0.8 * oct_encode(dir);
        let size = vec3<f32>(textureDimensions(wsrc_atlas));
        let tile = size.x / f32(WSRC_GRID_RES);
        let xy = (vec2<f32>(probe.xy) + oct) * tile / size.xy;
        let z = (f32(c * WSRC_GRID_RES + probe.z) + 0.5) / size.z;
        return textureSampleLevel(wsrc_atlas, wsrc_samp, vec3<f32>(xy, z), 0.0).rgb;
    }
    return vec3<f32>(0.0);
}

// Where the segment from the origin to t_end enters a box: -1 when it misses it.
fn box_entry(origin: vec3<f32>, dir: vec3<f32>, lo: vec3<f32>, hi: vec3<f32>, t_end: f32) -> f32 {
    let tiny = abs(dir) < vec3<f32>(1e-8);
    let inv = select(vec3<f32>(1.0) / dir, vec3<f32>(1e30), tiny);
    let a = (lo - origin) * inv;
    let b = (hi - origin) * inv;
    let near = select(min(a, b), vec3<f32>(-1e30), tiny);
    let far = select(max(a, b), vec3<f32>(1e30), tiny);
    // A ray parallel to a slab stays in it or never enters.
    if (any(tiny & ((origin < lo) | (origin > hi)))) {
        return -1.0;
    }
    let enter = max(max(max(near.x, near.y), near.z), 0.0);
    let leave = min(min(far.x, far.y), far.z);
    if (leave < enter || enter > t_end) {
        return -1.0;
    }
    return enter;
}

// The nearest transmissive instance box the ray crosses before t_end: (index, entry), index -1
// for none.
fn nearest_transparent(origin: vec3<f32>, dir: vec3<f32>, t_end: f32) -> vec2<f32> {
    let count = min(u32(max(u.shadow_params.w, 0.0)), arrayLength(&instances));
    var best = vec2<f32>(-1.0, 3.4e38);
    for (var i = 0u; i < count; i = i + 1u) {
        let inst = instances[i];
        if (!(inst.mat_params.z > 0.0)) {
            continue;
        }
        let t = box_entry(origin, dir, inst.world_aabb_min.xyz, inst.world_aabb_max.xyz, t_end);
        if (t >= 0.0 && t < best.y) {
            best = vec2<f32>(f32(i), t);
        }
    }
    return best;
}

// A transmissive surface's own light towards the ray: its albedo lit by the sun and the sky, and
// its emission.
fn transparent_front(inst: InstanceGiData, dir: vec3<f32>) -> vec3<f32> {
    var n = safe_probe_direction(inst.normal_ws, vec3<f32>(0.0, 1.0, 0.0));
    n = select(n, -n, dot(n, dir) > 0.0);
    let lit = u.sun_color.rgb * max(dot(n, u.sun_dir.xyz), 0.0) + u.sky_color.rgb * max(n.y, 0.0);
    return inst.albedo * lit + inst.albedo * max(inst.emissive_luma, 0.0);
}

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
    let pr = probe_ray(wg, lid);
    if (pr.state != PROBE_RAY_TRACE) {
        return;
    }
    let dst = pr.dst;
    let origin = pr.origin;
    let dir = pr.dir;
    let max_t = max(u.params.z, 0.06);
    let voxel = u.clipmap.w / f32(SDF_RES);
    let band = 1.5 * voxel;

    // Leave the probe's own surface first: a hit counts only once the field has grown past the band.
    var t = 0.0;
    var left = false;
    for (var k = 0u; k <= 8u; k = k + 1u) {
        if (sdf_nearest(origin + dir * t) >= band) {
            left = true;
            break;
        }
        t = t + 0.5 * voxel;
    }
    var hit = false;
    if (left) {
        for (var i = 0u; i < 48u; i = i + 1u) {
            if (t > max_t) {
                break;
            }
            let d = sdf_nearest(origin + dir * t);
            if (d < band) {
                hit = true;
                break;
            }
            t = t + max(d, 0.5 * voxel);
        }
    }
    var result = vec4<f32>(0.0);
    var t_opaque = max_t;  // where the ray meets the surface it hit
    if (hit) {
        let p = origin + dir * t;
        let g = safe_probe_direction(sdf_gradient(p, voxel), -dir);
        let surface = p - sdf_smooth(p) * g;
        t_opaque = length(surface - origin);
        // The field is unsigned: the normal that faces the ray picks the card seen from its side.
        let facing = select(-g, g, dot(g, dir) < 0.0);
        let fall = 1.0 - (t / max_t) * (t / max_t);
        let found = instance_at(surface, 0.5 * voxel);
        var c = vec3<f32>(0.0);
        if (found >= 0) {
            c = card_radiance(instances[u32(found)], dominant_face(facing), surface);
        } else {
            c = vec3<f32>(0.55) * (u.sun_color.rgb * max(dot(facing, u.sun_dir.xyz), 0.0) +
                                   u.sky_color.rgb * max(facing.y, 0.0));
        }
        result = vec4<f32>(capped(c * fall) * u.params.y, t);
    } else {
        let end = origin + dir * min(t, max_t);
        result = vec4<f32>(capped(wsrc_radiance(end, dir)) * u.params.y, 0.0);
    }
    if (ALDER_TRANSPARENT_GI) {
        let crossed = nearest_transparent(origin, dir, t_opaque);
        if (crossed.x >= 0.0) {
            let inst = instances[u32(crossed.x)];
            let fall = 1.0 - (crossed.y / max_t) * (crossed.y / max_t);
            let front = capped(transparent_front(inst, dir) * max(fall, 0.0)) * u.params.y;
            result = vec4<f32>(front * gi_surface_weight(inst) + result.rgb * gi_transmittance(inst),
                               result.a);
        }
    }
    textureStore(radiance_out, dst, bounded_probe_history(result));
}
