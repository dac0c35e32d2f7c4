// Path-tracing kernel: one light sample per trace texel from the raster G-buffer, next-event
// estimation of the sun and one point light, BRDF-sampled bounces through the ray scene, and the
// progressive running sum or the realtime temporal accumulation.
const PT_VSTRIDE: u32 = 24u;
const PT_HIT_NONE: u32 = 0u;
const PT_PI: f32 = 3.14159265;
const PT_TWO_PI: f32 = 6.2831853;
const PT_LUMA: vec3<f32> = vec3<f32>(0.2126, 0.7152, 0.0722);
const PT_SKY_DEPTH: f32 = 0.9999999;
const PT_RAY_FIRST_HIT: u32 = 4u;  // terminate on the first hit

@group(0) @binding(0) var<uniform> u: PtParams;
@group(0) @binding(1) var accel: acceleration_structure;
@group(0) @binding(2) var<storage, read> instance_data: array<InstanceGiData>;
@group(0) @binding(3) var depth_tex: texture_depth_2d;
@group(0) @binding(4) var albedo_tex: texture_2d<f32>;
@group(0) @binding(5) var material_tex: texture_2d<f32>;
@group(0) @binding(6) var card_albedo_atlas: texture_2d<f32>;
@group(0) @binding(7) var card_samp: sampler;
@group(0) @binding(8) var<storage, read> accum: array<vec4<f32>>;
@group(0) @binding(9) var out_hdr: texture_storage_2d<rgba16float, write>;
@group(0) @binding(10) var<storage, read> geo_v: array<f32>;
@group(0) @binding(11) var<storage, read> geo_i: array<u32>;
@group(0) @binding(13) var<storage, read_write> accum_out: array<vec4<f32>>;
@group(0) @binding(14) var shadow_atlas_0: texture_depth_2d;
@group(0) @binding(15) var shadow_atlas_1: texture_depth_2d;
@group(0) @binding(16) var shadow_atlas_2: texture_depth_2d;
@group(0) @binding(17) var shadow_samp: sampler_comparison;
@group(0) @binding(18) var<storage, read> moments: array<vec4<f32>>;
@group(0) @binding(19) var<storage, read_write> moments_out: array<vec4<f32>>;
@group(0) @binding(20) var<storage, read> resv: array<vec4<f32>>;
@group(0) @binding(21) var<storage, read_write> resv_out: array<vec4<f32>>;
@group(0) @binding(22) var velocity_tex: texture_2d<f32>;

var<private> rng_state: u32;
var<private> rp_valid: bool;
var<private> rp_base: vec2<i32>;
var<private> rp_fr: vec2<f32>;
var<private> rp_zl_here: f32;
var<private> rp_nearest: u32;
// Shadow rays of the current path vertex, traced with its next ray through one query site, and
// the light of those that got through.
var<private> sun_ray_on: bool;
var<private> sun_ray_origin: vec3<f32>;
var<private> sun_ray_dir: vec3<f32>;
var<private> sun_ray_light: vec3<f32>;
var<private> point_ray_on: bool;
var<private> point_ray_origin: vec3<f32>;
var<private> point_ray_dir: vec3<f32>;
var<private> point_ray_t: f32;
var<private> point_ray_light: vec3<f32>;
var<private> shadowed_light: vec3<f32>;

// ---- random numbers ----

fn rng_seed(p: vec2<u32>, frame: u32) {
    var h = p.x * 374761393u + p.y * 668265263u + frame * 2654435761u;
    h = (h ^ (h >> 13u)) * 1274126177u;
    rng_state = h ^ (h >> 16u);
}

fn rnd() -> f32 {
    let old = rng_state;
    rng_state = old * 747796405u + 2891336453u;
    let word = ((old >> ((old >> 28u) + 4u)) ^ old) * 277803737u;
    return f32((word >> 22u) ^ word) * 2.3283064e-10;
}

fn rnd2() -> vec2<f32> {
    let x = rnd();
    let y = rnd();
    return vec2<f32>(x, y);
}

fn ign(pixel: vec2<f32>) -> f32 {
    let p = pixel + f32(u.size.z % 64u) * 5.588238;
    return fract(52.9829189 * fract(0.06711056 * p.x + 0.00583715 * p.y));
}

fn lin_depth(d: f32) -> f32 {
    return 0.02 / max(1.0 - d, 1e-6);
}

fn luma(c: vec3<f32>) -> f32 {
    return dot(c, PT_LUMA);
}

// ---- rays ----

fn trace_closest(origin: vec3<f32>, dir: vec3<f32>, t_max: f32) -> RayIntersection {
    var rq: ray_query;
    rayQueryInitialize(&rq, accel, RayDesc(0u, 0xFFu, 0.001, t_max, origin, dir));
    if (ALDER_RAY_QUERY_NEEDS_PROCEED) {
        while (rayQueryProceed(&rq)) {}
    }
    return rayQueryGetCommittedIntersection(&rq);
}

// The one ray query of the path: closest hit, or the first hit with PT_RAY_FIRST_HIT.
fn trace_ray(origin: vec3<f32>, dir: vec3<f32>, t_max: f32, flags: u32) -> RayIntersection {
    var rq: ray_query;
    rayQueryInitialize(&rq, accel, RayDesc(flags, 0xFFu, 0.001, t_max, origin, dir));
    if (ALDER_RAY_QUERY_NEEDS_PROCEED) {
        while (rayQueryProceed(&rq)) {}
    }
    return rayQueryGetCommittedIntersection(&rq);
}

// Any hit will do: the query stops at the first one it finds.
fn occluded(origin: vec3<f32>, dir: vec3<f32>, t_max: f32) -> bool {
    var rq: ray_query;
    rayQueryInitialize(&rq, accel, RayDesc(PT_RAY_FIRST_HIT, 0xFFu, 0.001, t_max, origin, dir));
    if (ALDER_RAY_QUERY_NEEDS_PROCEED) {
        while (rayQueryProceed(&rq)) {}
    }
    return rayQueryGetCommittedIntersection(&rq).kind != PT_HIT_NONE;
}

// ---- geometry helpers ----

fn basis(n: vec3<f32>) -> mat3x3<f32> {
    let s = select(-1.0, 1.0, n.z >= 0.0);
    let a = -1.0 / (s + n.z);
    let b = n.x * n.y * a;
    let t = vec3<f32>(1.0 + s * n.x * n.x * a, s * b, -s * n.x);
    let bt = vec3<f32>(b, s + n.y * n.y * a, -n.y);
    return mat3x3<f32>(t, bt, n);
}

fn sky_radiance(dir: vec3<f32>) -> vec3<f32> {
    let t = clamp(0.5 * dir.y + 0.5, 0.0, 1.0);
    return u.sky_color.rgb * mix(0.45, 1.35, t);
}

fn sun_cone(r: vec2<f32>) -> vec3<f32> {
    let cos_t = mix(0.9999893, 1.0, r.x);
    let sin_t = sqrt(max(0.0, 1.0 - cos_t * cos_t));
    let phi = PT_TWO_PI * r.y;
    let local = vec3<f32>(cos(phi) * sin_t, sin(phi) * sin_t, cos_t);
    return normalize(basis(u.sun_dir.xyz) * local);
}

fn world_position(pixel: vec2<u32>, depth: f32) -> vec3<f32> {
    let uv = (vec2<f32>(pixel) + 0.5) / vec2<f32>(u.ext.xy);
    let h = u.inv_vp * vec4<f32>(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, depth, 1.0);
    return h.xyz / h.w;
}

fn load_depth(p: vec2<i32>) -> f32 {
    let c = clamp(p, vec2<i32>(0), vec2<i32>(u.ext.xy) - vec2<i32>(1));
    return textureLoad(depth_tex, c, 0);
}

fn depth_normal(pixel: vec2<u32>, centre_depth: f32, pos: vec3<f32>) -> vec3<f32> {
    let p = vec2<i32>(pixel);
    let dl = load_depth(p + vec2<i32>(-1, 0));
    let dr = load_depth(p + vec2<i32>(1, 0));
    let du = load_depth(p + vec2<i32>(0, -1));
    let dd = load_depth(p + vec2<i32>(0, 1));
    var dx: vec3<f32>;
    if (abs(dl - centre_depth) < abs(dr - centre_depth)) {
        dx = pos - world_position(vec2<u32>(p + vec2<i32>(-1, 0)), dl);
    } else {
        dx = world_position(vec2<u32>(clamp(p + vec2<i32>(1, 0), vec2<i32>(0), vec2<i32>(u.ext.xy) - 1)), dr) - pos;
    }
    var dy: vec3<f32>;
    if (abs(du - centre_depth) < abs(dd - centre_depth)) {
        dy = pos - world_position(vec2<u32>(p + vec2<i32>(0, -1)), du);
    } else {
        dy = world_position(vec2<u32>(clamp(p + vec2<i32>(0, 1), vec2<i32>(0), vec2<i32>(u.ext.xy) - 1)), dd) - pos;
    }
    var n = cross(dy, dx);
    let len = length(n);
    if (!(len >= 1e-8)) {
        n = vec3<f32>(0.0, 1.0, 0.0);
    } else {
        n = n / len;
    }
    if (dot(n, u.cam_pos.xyz - pos) < 0.0) {
        n = -n;
    }
    return n;
}

// ---- BRDF ----

fn schlick(f0: vec3<f32>, c: f32) -> vec3<f32> {
    let m = clamp(1.0 - c, 0.0, 1.0);
    let m2 = m * m;
    return f0 + (vec3<f32>(1.0) - f0) * (m2 * m2 * m);
}

fn smith_g1(nx: f32, a: f32) -> f32 {
    let a2 = a * a;
    return 2.0 * nx / (nx + sqrt((1.0 - a2) * nx * nx + a2) + 1e-6);
}

fn smith_vis(nv: f32, nl: f32, a: f32) -> f32 {
    let a2 = a * a;
    return 0.5 / (nl * sqrt(nv * nv * (1.0 - a2) + a2) + nv * sqrt(nl * nl * (1.0 - a2) + a2) + 1e-6);
}

fn burley(nl: f32, nv: f32, lh: f32, rough: f32) -> f32 {
    let fd90 = 0.5 + 2.0 * lh * lh * rough;
    let fl = pow(1.0 - nl, 5.0);
    let fv = pow(1.0 - nv, 5.0);
    return (1.0 + (fd90 - 1.0) * fl) * (1.0 + (fd90 - 1.0) * fv) * mix(1.0, 1.0 / 1.51, rough) / PT_PI;
}

fn ggx_d(nh: f32, a: f32) -> f32 {
    let a2 = a * a;
    let k = nh * nh * (a2 - 1.0) + 1.0;
    return a2 / (PT_PI * k * k);
}

fn alpha_of(rough: f32) -> f32 {
    return max(rough * rough, 1e-3);
}

// The diffuse and specular terms of one light direction, times n.l.
fn light_terms(n: vec3<f32>, v: vec3<f32>, l: vec3<f32>, base: vec3<f32>, rough: f32, metal: f32) -> vec3<f32> {
    let nl = max(dot(n, l), 0.0);
    if (nl <= 0.0) {
        return vec3<f32>(0.0);
    }
    let hv = v + l;
    if (dot(hv, hv) <= 1e-8) {
        return vec3<f32>(0.0);
    }
    let h = normalize(hv);
    let f0 = mix(vec3<f32>(0.04), base, metal);
    let nv = max(dot(n, v), 1e-4);
    let vh = max(dot(v, h), 1e-4);
    let nh = max(dot(n, h), 0.0);
    let lh = max(dot(l, h), 0.0);
    let a = alpha_of(rough);
    let diffuse = base * (1.0 - metal) * (vec3<f32>(1.0) - schlick(f0, nv)) * (vec3<f32>(1.0) - schlick(f0, nl)) *
                  burley(nl, nv, lh, rough) * nl;
    let specular = schlick(f0, vh) * ggx_d(nh, a) * smith_vis(nv, nl, a) * nl;
    return diffuse + specular;
}

struct BrdfSample {
    dir: vec3<f32>,
    weight: vec3<f32>,
    valid: bool,
}

// A half vector of the GGX distribution of visible normals around +z (view v in that frame).
fn ggx_vndf_half(v: vec3<f32>, a: f32, r: vec2<f32>) -> vec3<f32> {
    return ggx_vndf_half2(v, vec2<f32>(a), r);
}

// The same with the roughness along x and y.
fn ggx_vndf_half2(v: vec3<f32>, a: vec2<f32>, r: vec2<f32>) -> vec3<f32> {
    let vs = normalize(vec3<f32>(a.x * v.x, a.y * v.y, v.z));
    let len2 = vs.x * vs.x + vs.y * vs.y;
    var t1 = vec3<f32>(1.0, 0.0, 0.0);
    if (len2 > 0.0) {
        t1 = vec3<f32>(-vs.y, vs.x, 0.0) / sqrt(len2);
    }
    let t2 = cross(vs, t1);
    let pr = sqrt(r.x);
    let phi = PT_TWO_PI * r.y;
    let p1 = pr * cos(phi);
    var p2 = pr * sin(phi);
    let s = 0.5 * (1.0 + vs.z);
    p2 = (1.0 - s) * sqrt(max(0.0, 1.0 - p1 * p1)) + s * p2;
    let nh = p1 * t1 + p2 * t2 + sqrt(max(0.0, 1.0 - p1 * p1 - p2 * p2)) * vs;
    return normalize(vec3<f32>(a.x * nh.x, a.y * nh.y, max(nh.z, 0.0)));
}

// The view reflected about a visible-normal half vector (below the surface when z <= 0).
fn vndf_reflect(v: vec3<f32>, a: f32, r: vec2<f32>) -> vec3<f32> {
    return reflect(-v, ggx_vndf_half(v, a, r));
}

fn sample_brdf(n: vec3<f32>, v_ws: vec3<f32>, base: vec3<f32>, rough: f32, metal: f32) -> BrdfSample {
    var out: BrdfSample;
    out.valid = false;
    let tbn = basis(n);
    let v = transpose(tbn) * v_ws;
    if (v.z <= 0.0) {
        return out;
    }
    let f0 = mix(vec3<f32>(0.04), base, metal);
    let fv = schlick(f0, max(v.z, 0.0));
    let spec = (fv.x + fv.y + fv.z) / 3.0;
    let diff = (1.0 - spec) * (1.0 - metal);
    let p_spec = clamp(spec / (spec + diff + 1e-6), 0.05, 0.95);
    let r = rnd2();
    let a = alpha_of(rough);
    var l: vec3<f32>;
    var w: vec3<f32>;
    if (rnd() < p_spec) {
        l = vndf_reflect(v, a, r);
        if (l.z <= 0.0) {
            return out;
        }
        let nv = max(v.z, 1e-4);
        w = schlick(f0, max(dot(v, normalize(v + l)), 1e-4)) * smith_vis(nv, l.z, a) * 4.0 * nv * l.z /
            (max(smith_g1(nv, a), 1e-6) * p_spec);
    } else {
        l = cosine_local(r);
        let nl = max(l.z, 1e-4);
        let nv = max(v.z, 1e-4);
        w = base * (1.0 - metal) * (vec3<f32>(1.0) - schlick(f0, nv)) * (vec3<f32>(1.0) - schlick(f0, nl)) *
            burley(nl, nv, half_lh(v, l), rough) * PT_PI / (1.0 - p_spec);
    }
    return brdf_sample_made(tbn * l, w);
}

// A cosine-weighted direction around +z.
fn cosine_local(r: vec2<f32>) -> vec3<f32> {
    let phi = PT_TWO_PI * r.y;
    let sr = sqrt(r.x);
    return vec3<f32>(sr * cos(phi), sr * sin(phi), sqrt(max(0.0, 1.0 - r.x)));
}

// l.h of a view and light direction (0 when they are opposite).
fn half_lh(v: vec3<f32>, l: vec3<f32>) -> f32 {
    let hv = v + l;
    if (dot(hv, hv) > 1e-8) {
        return max(dot(l, normalize(hv)), 0.0);
    }
    return 0.0;
}

// A valid sample towards a world direction; realtime mode holds every weight at 4.
fn brdf_sample_made(dir: vec3<f32>, weight: vec3<f32>) -> BrdfSample {
    var out: BrdfSample;
    out.dir = normalize(dir);
    out.weight = weight;
    if (u.cfg.x >= 2.0) {
        out.weight = min(weight, vec3<f32>(4.0));
    }
    out.valid = true;
    return out;
}

// ---- lights ----

fn cascade_texel(i: u32, c: vec2<i32>) -> f32 {
    if (i == 0u) {
        return textureLoad(shadow_atlas_0, c, 0);
    }
    if (i == 1u) {
        return textureLoad(shadow_atlas_1, c, 0);
    }
    return textureLoad(shadow_atlas_2, c, 0);
}

fn cascade_visibility(p: vec3<f32>, n: vec3<f32>) -> f32 {
    let size = vec2<f32>(textureDimensions(shadow_atlas_0));
    for (var i = 0u; i < 3u; i = i + 1u) {
        let vp = u.shadow_vps[i];
        let row_x = vec3<f32>(vp[0][0], vp[1][0], vp[2][0]);
        let texel = 2.0 / (length(row_x) * size.x);
        let depth_scale = length(vec3<f32>(vp[0][2], vp[1][2], vp[2][2]));
        let c = vp * vec4<f32>(p + n * 1.5 * texel, 1.0);
        if (abs(c.w) < 1e-6) {
            continue;
        }
        let ndc = c.xyz / c.w;
        if (abs(ndc.x) > 0.99 || abs(ndc.y) > 0.99 || ndc.z < 0.0 || ndc.z > 1.0) {
            continue;
        }
        let uv = vec2<f32>(0.5 * ndc.x + 0.5, 0.5 - 0.5 * ndc.y);
        let reference = ndc.z - texel * depth_scale;
        let base = vec2<i32>(uv * size - 0.5);
        var vis = 0.0;
        for (var k = 0; k < 4; k = k + 1) {
            let t = clamp(base + vec2<i32>(k & 1, k >> 1u), vec2<i32>(0), vec2<i32>(size) - 1);
            if (cascade_texel(i, t) >= reference) {
                vis = vis + 0.25;
            }
        }
        return vis;
    }
    return 1.0;
}

// The sun's share of `light` (its unshadowed light at p): the raster cascades shade it at once in
// the hybrid mode; otherwise one cone ray decides, traced with the vertex's next ray.
fn sun_light(p: vec3<f32>, n: vec3<f32>, r: vec2<f32>, light: vec3<f32>) -> vec3<f32> {
    if (u.ext.z == 1u) {
        let vis = cascade_visibility(p, n);
        if (vis > 0.0) {
            return light * vis;
        }
        return vec3<f32>(0.0);
    }
    let dir = sun_cone(r);
    if (dot(n, dir) > 0.0) {
        sun_ray_on = true;
        sun_ray_origin = p;
        sun_ray_dir = dir;
        sun_ray_light = light;
    }
    return vec3<f32>(0.0);
}

// A point light's unshadowed `light` at p, counted once the ray towards it gets through.
fn point_light_ray(p: vec3<f32>, l: vec3<f32>, t_max: f32, light: vec3<f32>) {
    point_ray_on = true;
    point_ray_origin = p;
    point_ray_dir = l;
    point_ray_t = t_max;
    point_ray_light = light;
}

// Weighs the pending shadow rays' light by the path throughput of their vertex.
fn shadow_rays_weigh(w: vec3<f32>) {
    sun_ray_light = sun_ray_light * w;
    point_ray_light = point_ray_light * w;
}

// The vertex's pending shadow rays, then its path ray when `path` is set (its hit returned), all
// through one query site so that lanes with different rays share one traversal loop.
fn trace_vertex(origin: vec3<f32>, dir: vec3<f32>, path: bool) -> RayIntersection {
    loop {
        var o = origin;
        var d = dir;
        var t_max = 500.0;
        var flags = 0u;
        var light = vec3<f32>(0.0);
        if (sun_ray_on) {
            o = sun_ray_origin;
            d = sun_ray_dir;
            t_max = 1000.0;
            flags = PT_RAY_FIRST_HIT;
            light = sun_ray_light;
            sun_ray_on = false;
        } else if (point_ray_on) {
            o = point_ray_origin;
            d = point_ray_dir;
            t_max = point_ray_t;
            flags = PT_RAY_FIRST_HIT;
            light = point_ray_light;
            point_ray_on = false;
        } else if (!path) {
            break;
        }
        let h = trace_ray(o, d, t_max, flags);
        if (flags == 0u) {
            return h;
        }
        if (h.kind == PT_HIT_NONE) {
            shadowed_light = shadowed_light + light;
        }
    }
    var none: RayIntersection;
    return none;
}

fn point_light_radiance(i: u32, p: vec3<f32>, n: vec3<f32>, v: vec3<f32>, base: vec3<f32>, rough: f32, metal: f32,
                        count: u32, shadowed: bool) -> vec3<f32> {
    let light = u.lights[i];
    let to_light = light.pos_range.xyz - p;
    let d = length(to_light);
    let range = light.pos_range.w;
    if (!(d > 1e-3 && d < range)) {
        return vec3<f32>(0.0);
    }
    let l = to_light / d;
    if (dot(n, l) <= 0.0) {
        return vec3<f32>(0.0);
    }
    let fall = 1.0 - d / range;
    let c = light.color_int.rgb * light.color_int.w * fall * fall * f32(count) * light_terms(n, v, l, base, rough, metal);
    if (shadowed) {
        point_light_ray(p, l, d - 0.02, c);
        return vec3<f32>(0.0);
    }
    return c;
}

fn direct_light(p: vec3<f32>, n: vec3<f32>, v: vec3<f32>, base: vec3<f32>, rough: f32, metal: f32, r_sun: vec2<f32>,
                points: bool) -> vec3<f32> {
    var c = vec3<f32>(0.0);
    let sun = u.sun_dir.xyz;
    if (max(dot(n, sun), 0.0) > 0.0) {
        c = c + sun_light(p, n, r_sun, light_terms(n, v, sun, base, rough, metal) * u.sun_color.rgb);
    }
    let count = u32(u.cfg.z);
    if (points && count > 0u) {
        let pick = min(u32(rnd() * f32(count)), count - 1u);
        c = c + point_light_radiance(pick, p, n, v, base, rough, metal, count, true);
    }
    return c;
}

// ---- hits ----

fn card_albedo(inst: InstanceGiData, obj: vec3<f32>, dir: vec3<f32>) -> vec3<f32> {
    if (inst.card_slot.w <= 0.5) {
        return inst.albedo;
    }
    let face = card_face_uv(inst.card_aabb_min.xyz, inst.card_aabb_max.xyz, obj, dir);
    let slot = u32(inst.card_slot.x) + u32(face.x);
    // 64-texel slots, 64 to a row of the 4,096-texel atlas.
    let uv = card_slot_uv(slot, face.yz, 64.0, vec2<f32>(4096.0));
    return textureSampleLevel(card_albedo_atlas, card_samp, uv, 0.0).rgb;
}

fn vertex_word(slot: u32, word: u32) -> f32 {
    return geo_v[slot * PT_VSTRIDE + word];
}

struct HitSurface {
    normal: vec3<f32>,
    albedo: vec3<f32>,
    interpolated: vec3<f32>,  // the vertex normal before it is turned to face the ray
}

fn hit_surface(h: RayIntersection, inst: InstanceGiData, hit: vec3<f32>, dir: vec3<f32>) -> HitSurface {
    var s: HitSurface;
    let obj = h.world_to_object * vec4<f32>(hit, 1.0);
    if (inst.geo.z > 0u) {
        let base = inst.geo.y + 3u * h.primitive_index;
        let i0 = inst.geo.x + geo_i[base];
        let i1 = inst.geo.x + geo_i[base + 1u];
        let i2 = inst.geo.x + geo_i[base + 2u];
        let b = h.barycentrics;
        let w0 = 1.0 - b.x - b.y;
        let n0 = vec3<f32>(vertex_word(i0, 3u), vertex_word(i0, 4u), vertex_word(i0, 5u));
        let n1 = vec3<f32>(vertex_word(i1, 3u), vertex_word(i1, 4u), vertex_word(i1, 5u));
        let n2 = vec3<f32>(vertex_word(i2, 3u), vertex_word(i2, 4u), vertex_word(i2, 5u));
        let n_obj = n0 * w0 + n1 * b.x + n2 * b.y;
        let w2o = mat3x3<f32>(h.world_to_object[0], h.world_to_object[1], h.world_to_object[2]);
        var n = transpose(w2o) * n_obj;
        let len = length(n);
        if (!(len >= 1e-8)) {
            n = vec3<f32>(0.0, 1.0, 0.0);
        } else {
            n = n / len;
        }
        s.normal = n;
        s.interpolated = n;
        if (PT_HAS_TEXTURES) {
            let uv0 = vec2<f32>(vertex_word(i0, 10u), vertex_word(i0, 11u));
            let uv1 = vec2<f32>(vertex_word(i1, 10u), vertex_word(i1, 11u));
            let uv2 = vec2<f32>(vertex_word(i2, 10u), vertex_word(i2, 11u));
            s.albedo = inst.albedo * pt_tex_sample(inst.geo.w, uv0 * w0 + uv1 * b.x + uv2 * b.y);
        } else {
            s.albedo = card_albedo(inst, obj, dir);
        }
    } else {
        var n = inst.normal_ws;
        if (length(n) < 1e-4) {
            n = -dir;
        }
        s.normal = normalize(n);
        s.albedo = card_albedo(inst, obj, dir);
    }
    if (dot(s.normal, dir) > 0.0) {
        s.normal = -s.normal;
    }
    return s;
}

// ---- realtime history ----

fn reproject(pixel: vec2<u32>, pos: vec3<f32>, depth: f32) {
    rp_valid = false;
    if (u.size.w == 0u) {
        return;
    }
    let vel = textureLoad(velocity_tex, vec2<i32>(pixel), 0).xy;
    var uv: vec2<f32>;
    if (abs(vel.x) + abs(vel.y) > 1e-5) {
        let here = (vec2<f32>(pixel) + 0.5) / vec2<f32>(u.ext.xy);
        uv = vec2<f32>(here.x - vel.x, here.y + vel.y);
        rp_zl_here = lin_depth(depth);
    } else {
        let c = u.prev_vp * vec4<f32>(pos, 1.0);
        if (c.w <= 1e-4) {
            return;
        }
        let ndc = c.xyz / c.w;
        uv = vec2<f32>(0.5 * ndc.x + 0.5, 0.5 - 0.5 * ndc.y);
        rp_zl_here = lin_depth(ndc.z);
    }
    if (uv.x < 0.0 || uv.x >= 1.0 || uv.y < 0.0 || uv.y >= 1.0) {
        return;
    }
    uv.x = uv.x + PT_TEST_REPROJECTION_OFFSET;
    let g = uv * vec2<f32>(u.size.xy) - 0.5;
    let b = floor(g);
    rp_base = vec2<i32>(b);
    rp_fr = g - b;
    let nearest = clamp(rp_base + vec2<i32>(round(rp_fr)), vec2<i32>(0), vec2<i32>(u.size.xy) - 1);
    rp_nearest = u32(nearest.y) * u.size.x + u32(nearest.x);
    rp_valid = true;
}

fn restir_target(i: u32, p: vec3<f32>, n: vec3<f32>, v: vec3<f32>, base: vec3<f32>, rough: f32, metal: f32) -> f32 {
    return luma(point_light_radiance(i, p, n, v, base, rough, metal, 1u, false));
}

fn restir_estimate(idx: u32, p: vec3<f32>, n: vec3<f32>, v: vec3<f32>, base: vec3<f32>, rough: f32,
                   metal: f32) -> vec3<f32> {
    let count = u32(u.cfg.z);
    if (count == 0u) {
        resv_out[idx] = vec4<f32>(-1.0, 0.0, 0.0, 0.0);
        return vec3<f32>(0.0);
    }
    var chosen = -1;
    var chosen_p = 0.0;
    var wsum = 0.0;
    var m = 0.0;
    for (var k = 0; k < 8; k = k + 1) {
        let c = min(u32(rnd() * f32(count)), count - 1u);
        let ph = restir_target(c, p, n, v, base, rough, metal);
        let w = ph * f32(count);
        wsum = wsum + w;
        m = m + 1.0;
        if (w > 0.0 && rnd() * wsum < w) {
            chosen = i32(c);
            chosen_p = ph;
        }
    }
    if (rp_valid) {
        let prev = resv[rp_nearest];
        let m_prev = min(prev.z, 160.0);
        if (m_prev > 0.0 && prev.x >= 0.0 && prev.x < f32(count)) {
            let li = u32(prev.x);
            let ph = restir_target(li, p, n, v, base, rough, metal);
            let w = ph * prev.y * m_prev;
            if (w > 0.0) {
                wsum = wsum + w;
                if (rnd() * wsum < w) {
                    chosen = i32(li);
                    chosen_p = ph;
                }
            }
            m = m + m_prev;
        }
    }
    var big_w = 0.0;
    if (m > 0.0 && chosen_p > 0.0) {
        big_w = wsum / (m * chosen_p);
    }
    resv_out[idx] = vec4<f32>(f32(chosen), big_w, m, chosen_p);
    if (big_w <= 0.0 || chosen < 0) {
        return vec3<f32>(0.0);
    }
    let light = u.lights[u32(chosen)];
    let to_light = light.pos_range.xyz - p;
    let d = length(to_light);
    if (d >= 1e-3) {
        point_light_ray(p, to_light / d, d - 0.02,
                        point_light_radiance(u32(chosen), p, n, v, base, rough, metal, 1u, false) * big_w);
    }
    return vec3<f32>(0.0);
}

fn accumulate_realtime(idx: u32, gid: vec2<u32>, pixel: vec2<u32>, radiance: vec3<f32>, albedo: vec3<f32>,
                       depth: f32) {
    var irr = radiance / max(albedo, vec3<f32>(0.05));
    let l = luma(irr);
    if (l > 4.0) {
        irr = irr * (4.0 / l);
    }
    let l_new = min(l, 4.0);
    // Depth range of the full-resolution block this texel stands for.
    let step = max(u.ext.xy / u.size.xy, vec2<u32>(1u));
    var fp_min = 1e30;
    var fp_max = 0.0;
    for (var k = 0u; k < 4u; k = k + 1u) {
        let c = vec2<i32>(pixel + vec2<u32>(k & 1u, k >> 1u) * (step - vec2<u32>(1u)));
        let d = load_depth(c);
        if (d < PT_SKY_DEPTH) {
            fp_min = min(fp_min, lin_depth(d));
            fp_max = max(fp_max, lin_depth(d));
        }
    }
    if (rp_valid && u.cfg.w == 23.0) {
        accum_out[idx] = vec4<f32>(vec2<f32>(rp_base) + rp_fr, rp_zl_here, lin_depth(moments[rp_nearest].w));
        moments_out[idx] = vec4<f32>(0.0, 0.0, 0.0, depth);
        return;
    }
    var hist = vec3<f32>(0.0);
    var h1 = 0.0;
    var h2 = 0.0;
    var h_len = 0.0;
    var mass = 0.0;
    if (rp_valid) {
        let tol = 0.1 * rp_zl_here + 0.02;
        for (var k = 0; k < 4; k = k + 1) {
            let o = vec2<i32>(k & 1, k >> 1u);
            let t = rp_base + o;
            if (t.x < 0 || t.y < 0 || t.x >= i32(u.size.x) || t.y >= i32(u.size.y)) {
                continue;
            }
            let ti = u32(t.y) * u.size.x + u32(t.x);
            let mo = moments[ti];
            if (!PT_TEST_REPROJECTION_BYPASS_VALIDATION) {
                if (mo.w >= PT_SKY_DEPTH || abs(lin_depth(mo.w) - rp_zl_here) > tol) {
                    continue;
                }
            }
            let bw = select(1.0 - rp_fr.x, rp_fr.x, o.x == 1) * select(1.0 - rp_fr.y, rp_fr.y, o.y == 1) + 1e-4;
            hist = hist + accum[ti].rgb * bw;
            h1 = h1 + mo.x * bw;
            h2 = h2 + mo.y * bw;
            h_len = h_len + mo.z * bw;
            mass = mass + bw;
        }
    }
    if (rp_valid && mass <= 1e-3) {
        // A surface seen across an edge of the trace grid: the nearest stored texel still lies
        // inside this block's depth range, so its history is kept as it was.
        let near = moments[rp_nearest];
        let z = lin_depth(near.w);
        let tol = 0.1 * z + 0.02;
        if (near.w < PT_SKY_DEPTH && near.z > 0.0 && fp_max > 0.0 && z > fp_min - tol && z < fp_max + tol) {
            let kept = accum[rp_nearest];
            accum_out[idx] = kept;
            moments_out[idx] = near;
            if (u.cfg.w == 22.0) {
                accum_out[idx] = vec4<f32>(near.z, kept.w, 99.0, near.w);
            } else if (u.cfg.w == 20.0) {
                textureStore(out_hdr, vec2<i32>(pixel), vec4<f32>(vec3<f32>(near.z / 32.0), 1.0));
            } else if (u.cfg.w == 21.0) {
                textureStore(out_hdr, vec2<i32>(pixel), vec4<f32>(vec3<f32>(kept.w * 10.0), 1.0));
            }
            return;
        }
    }
    var seeded = false;
    if (mass > 1e-3) {
        hist = hist / mass;
        h1 = h1 / mass;
        h2 = h2 / mass;
        h_len = h_len / mass;
    } else {
        hist = vec3<f32>(0.0);
        h1 = 0.0;
        h2 = 0.0;
        h_len = 0.0;
        if (u.size.w > 0u) {
            let here = lin_depth(depth);
            let tol = 0.1 * here + 0.02;
            var wsum = 0.0;
            var c = vec3<f32>(0.0);
            var s1 = 0.0;
            var s2 = 0.0;
            var sl = 0.0;
            for (var dy = -3; dy <= 3; dy = dy + 1) {
                for (var dx = -3; dx <= 3; dx = dx + 1) {
                    let t = vec2<i32>(gid) + vec2<i32>(dx, dy);
                    if ((dx == 0 && dy == 0) || t.x < 0 || t.y < 0 || t.x >= i32(u.size.x) || t.y >= i32(u.size.y)) {
                        continue;
                    }
                    let ti = u32(t.y) * u.size.x + u32(t.x);
                    let mo = moments[ti];
                    if (mo.w >= PT_SKY_DEPTH || mo.z < 4.0 || abs(lin_depth(mo.w) - here) > tol) {
                        continue;
                    }
                    c = c + accum[ti].rgb * mo.z;
                    s1 = s1 + mo.x * mo.z;
                    s2 = s2 + mo.y * mo.z;
                    sl = sl + mo.z * mo.z;
                    wsum = wsum + mo.z;
                }
            }
            if (wsum > 0.0) {
                hist = c / wsum;
                h1 = s1 / wsum;
                h2 = s2 / wsum;
                h_len = min(0.5 * (sl / wsum), 8.0);
                seeded = true;
            }
        }
    }
    let n = min(h_len + 1.0, 32.0);
    let a = max(1.0 / n, 0.1);
    var irr_out = mix(hist, irr, a);
    if (PT_TEST_REPROJECTION_BYPASS_VALIDATION && rp_valid) {
        irr_out = hist;
    }
    let m1 = mix(h1, l_new, a);
    let m2 = mix(h2, l_new * l_new, a);
    var variance = max(m2 - m1 * m1, 0.0);
    if (n <= 1.5 && !seeded) {
        variance = max(l_new * l_new, 0.25);
    }
    accum_out[idx] = vec4<f32>(irr_out, variance);
    moments_out[idx] = vec4<f32>(m1, m2, n, depth);
    if (u.cfg.w == 20.0) {
        textureStore(out_hdr, vec2<i32>(pixel), vec4<f32>(vec3<f32>(n / 32.0), 1.0));
    } else if (u.cfg.w == 21.0) {
        textureStore(out_hdr, vec2<i32>(pixel), vec4<f32>(vec3<f32>(variance * 10.0), 1.0));
    } else if (u.cfg.w == 22.0) {
        accum_out[idx] = vec4<f32>(n, variance, mass, depth);
    }
}

fn accumulate_progressive(idx: u32, pixel: vec2<u32>, radiance_in: vec3<f32>) {
    var radiance = radiance_in;
    let cap = 4.0 + f32(min(u.size.w, 28u));
    let l = luma(radiance);
    if (l > cap) {
        radiance = radiance * (cap / l);
    }
    var prev = vec3<f32>(0.0);
    if (u.size.w > 0u) {
        prev = accum[idx].rgb;
    }
    let sum = prev + radiance;
    let n = f32(u.size.w) + 1.0;
    accum_out[idx] = vec4<f32>(sum, n);
    if (u.size.w < 8u) {
        return;
    }
    textureStore(out_hdr, vec2<i32>(pixel), vec4<f32>(sum / n, 1.0));
}

fn store(pixel: vec2<u32>, c: vec3<f32>) {
    textureStore(out_hdr, vec2<i32>(pixel), vec4<f32>(c, 1.0));
}

fn gcd(a0: u32, b0: u32) -> u32 {
    var a = a0;
    var b = b0;
    while (b != 0u) {
        let t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The trace texel of an invocation. A software driver hands the workgroups to its threads in
// contiguous runs of the linear workgroup index, so the tiles are walked column by column, the
// columns spread by a stride coprime to their count: every run then holds a similar mix of sky,
// ground and objects, and no thread is left alone with the costliest band of the image.
fn trace_texel(wg: vec2<u32>, local: vec2<u32>, size: vec2<u32>) -> vec2<u32> {
    let tiles = (size + vec2<u32>(7u)) / 8u;
    if (wg.x >= tiles.x || wg.y >= tiles.y) {
        return vec2<u32>(0xFFFFFFFFu);
    }
    var stride = max(u32(f32(tiles.x) * 0.618034), 1u);
    while (gcd(stride, tiles.x) != 1u) {
        stride = stride + 1u;
    }
    let l = wg.y * tiles.x + wg.x;
    let column = (l / tiles.y) * stride % tiles.x;
    return vec2<u32>(column, l % tiles.y) * 8u + local;
}

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_id) local: vec3<u32>) {
    let gid = trace_texel(wg.xy, local.xy, u.size.xy);
    if (gid.x >= u.size.x || gid.y >= u.size.y) {
        return;
    }
    rng_seed(gid, u.size.z);
    let idx = gid.y * u.size.x + gid.x;
    var pixel = gid;
    if (u.ext.x > u.size.x) {
        pixel = min(vec2<u32>(gid.x * u.ext.x / u.size.x, gid.y * u.ext.y / u.size.y), u.ext.xy - vec2<u32>(1u));
    }
    let dbg = u.cfg.w;
    let realtime = u.cfg.x >= 2.0;
    if (dbg == 5.0) {
        store(pixel, vec3<f32>(1.0, 0.0, 1.0));
        return;
    }
    let depth = load_depth(vec2<i32>(pixel));
    if (dbg == 1.0) {
        store(pixel, vec3<f32>(depth));
        return;
    }
    if (depth >= PT_SKY_DEPTH) {
        if (realtime && dbg == 0.0) {
            accum_out[idx] = vec4<f32>(0.0);
            moments_out[idx] = vec4<f32>(0.0, 0.0, 0.0, 1.0);
        }
        return;
    }
    if (dbg == 25.0) {
        let vel = textureLoad(velocity_tex, vec2<i32>(pixel), 0).xy;
        store(pixel, clamp(vec3<f32>(0.5 + 16.0 * vel.x, 0.5 + 16.0 * vel.y, 64.0 * length(vel)), vec3<f32>(0.0),
                           vec3<f32>(1.0)));
        return;
    }
    let pos = world_position(pixel, depth);
    let n = depth_normal(pixel, depth, pos);
    let albedo = textureLoad(albedo_tex, vec2<i32>(pixel), 0).rgb;
    let mr0 = textureLoad(material_tex, vec2<i32>(pixel), 0);
    let metal = mr0.r;
    var rough_cur = mr0.g;
    if (dbg == 2.0) {
        store(pixel, n * 0.5 + 0.5);
        return;
    }
    if (dbg == 3.0) {
        store(pixel, albedo);
        return;
    }
    if (dbg == 4.0) {
        let d = sun_cone(rnd2());
        store(pixel, vec3<f32>(select(1.0, 0.0, occluded(pos + 0.02 * n, d, 1000.0))));
        return;
    }
    // PT_QUERY_DIAGNOSTICS_BEGIN
    if (dbg == 6.0 || dbg == 7.0) {
        let dir = normalize(pos - u.cam_pos.xyz);
        let h = trace_closest(u.cam_pos.xyz, dir, 1000.0);
        if (h.kind == PT_HIT_NONE) {
            store(pixel, vec3<f32>(1.0, 0.0, 1.0));
            return;
        }
        let inst = instance_data[h.instance_custom_data];
        if (inst.geo.z == 0u) {
            store(pixel, vec3<f32>(1.0, 0.5, 0.0));
            return;
        }
        if (dbg == 7.0 && !PT_HAS_TEXTURES) {
            store(pixel, vec3<f32>(1.0, 1.0, 0.0));
            return;
        }
        let s = hit_surface(h, inst, u.cam_pos.xyz + h.t * dir, dir);
        store(pixel, select(s.normal * 0.5 + 0.5, s.albedo, dbg == 7.0));
        return;
    }
    if (dbg >= 8.0 && dbg <= 19.0) {
        let dir = normalize(pos - u.cam_pos.xyz);
        let h = trace_closest(u.cam_pos.xyz, dir, 1000.0);
        let hit = h.kind != PT_HIT_NONE;
        let id = h.instance_custom_data;
        let prim = f32(h.primitive_index);
        var c = vec3<f32>(0.0);
        if (dbg == 8.0) {
            c = select(vec3<f32>(100.0, 0.0, 0.0), vec3<f32>(select(0.0, 100.0, instance_data[id].geo.z > 0u)), hit);
        } else if (dbg == 9.0) {
            c = vec3<f32>(5.0);
            if (hit && instance_data[id].geo.z > 0u) {
                let hn = hit_surface(h, instance_data[id], u.cam_pos.xyz + h.t * dir, dir).interpolated;
                let a = abs(hn);
                if (a.x >= a.y && a.x >= a.z) {
                    c = select(vec3<f32>(50.0, 0.0, 25.0), vec3<f32>(50.0, 0.0, 0.0), hn.x > 0.0);
                } else if (a.y >= a.z) {
                    c = select(vec3<f32>(0.0, 50.0, 50.0), vec3<f32>(0.0, 50.0, 0.0), hn.y > 0.0);
                } else if (a.z > 0.0) {
                    c = select(vec3<f32>(50.0, 50.0, 0.0), vec3<f32>(0.0, 0.0, 50.0), hn.z > 0.0);
                }
            }
        } else if (dbg == 10.0) {
            c = vec3<f32>(fract(prim / 64.0), fract(prim / 1024.0), fract(prim / 16384.0)) * 30.0;
        } else if (dbg == 11.0) {
            c = vec3<f32>(f32((id * 37u) % 7u) / 7.0, f32((id * 61u) % 11u) / 11.0, f32((id * 13u) % 5u) / 5.0) * 30.0;
        } else if (dbg == 12.0) {
            c = vec3<f32>(h.barycentrics, 1.0 - h.barycentrics.x - h.barycentrics.y) * 30.0;
        } else if (dbg == 13.0) {
            let expected = length(pos - u.cam_pos.xyz);
            c = vec3<f32>(0.0, 0.0, 50.0);
            if (hit) {
                c = select(vec3<f32>(50.0, 0.0, 0.0), vec3<f32>(0.0, 50.0, 0.0),
                           abs(h.t - expected) <= 0.02 * expected + 0.1);
            }
        } else if (dbg == 14.0) {
            c = select(vec3<f32>(0.0, 0.0, 30.0), vec3<f32>(fract(h.t / 8.0), fract(h.t / 32.0), fract(h.t / 128.0)) * 20.0,
                       hit);
        } else if (dbg == 15.0) {
            let down = trace_closest(u.cam_pos.xyz, vec3<f32>(0.0, -1.0, 0.0), 1000.0);
            let ta = select(-1.0, h.t, hit);
            let tb = select(-1.0, down.t, down.kind != PT_HIT_NONE);
            c = vec3<f32>(fract(ta / 8.0) * 20.0, fract(tb / 8.0) * 20.0, 0.0);
        } else if (dbg == 16.0) {
            accum_out[idx] = vec4<f32>(h.t, f32(id), prim, f32(h.kind));
            c = vec3<f32>(0.2, 0.0, 0.4);
        } else if (dbg == 17.0) {
            accum_out[idx] = vec4<f32>(pos, depth);
            c = vec3<f32>(0.4, 0.2, 0.0);
        } else if (dbg == 18.0) {
            c = vec3<f32>(cascade_visibility(pos + 0.02 * n, n) * 50.0);
        } else {
            let cl = u.shadow_vps[0] * vec4<f32>(pos + 0.02 * n, 1.0);
            var d = vec4<f32>(-9.0);
            if (abs(cl.w) > 1e-6) {
                let ndc = cl.xyz / cl.w;
                let uv = vec2<f32>(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
                var stored = -1.0;
                if (all(uv >= vec2<f32>(0.0)) && all(uv < vec2<f32>(1.0))) {
                    stored = cascade_texel(0u, vec2<i32>(uv * vec2<f32>(textureDimensions(shadow_atlas_0))));
                }
                d = vec4<f32>(ndc, stored);
            }
            accum_out[idx] = d;
            c = vec3<f32>(0.1, 0.0, 0.2);
        }
        store(pixel, c);
        return;
    }
    // PT_QUERY_DIAGNOSTICS_END
    var r_sun: vec2<f32>;
    if (realtime) {
        let pf = vec2<f32>(pixel);
        r_sun = vec2<f32>(ign(pf), ign(pf + vec2<f32>(17.0, 59.0)));
    } else {
        r_sun = rnd2();
    }
    let v = normalize(u.cam_pos.xyz - pos);
    // The history is realtime mode's alone.
    if (realtime) {
        reproject(pixel, pos, depth);
    }
    let use_restir = u.ext.w == 1u && u.cfg.x >= 2.0;
    let surface = pos + 0.02 * n;
    var radiance = direct_light(surface, n, v,
                                albedo, rough_cur,
                                metal, r_sun,
                                !use_restir);
    if (use_restir) {
        radiance = radiance + restir_estimate(idx, surface, n, v, albedo, rough_cur, metal);
    }

    var throughput = vec3<f32>(1.0);
    var origin = surface;
    var n_cur = n;
    var view_cur = v;
    var alb_cur = albedo;
    var metal_cur = metal;
    let bounces = u32(u.cfg.y);
    var alive = true;
    var b = 0u;
    loop {
        let s = sample_brdf(n_cur, view_cur, alb_cur, rough_cur, metal_cur);
        alive = alive && s.valid && b < bounces;
        let h = trace_vertex(origin, s.dir, alive);
        if (!alive) {
            break;
        }
        let dir = s.dir;
        throughput = throughput * s.weight;
        if (h.kind == PT_HIT_NONE) {
            radiance = radiance + throughput * sky_radiance(dir);
            break;
        }
        let inst = instance_data[h.instance_custom_data];
        let hit = origin + h.t * dir;
        let hs = hit_surface(h, inst, hit, dir);
        radiance = radiance + throughput * inst.albedo * inst.emissive_luma;
        let hp = hit + 0.02 * hs.normal;
        radiance += throughput * direct_light(hp, hs.normal, -dir,
                                              hs.albedo, inst.mat_params.x,
                                              inst.mat_params.y, rnd2(),
                                              true);
        shadow_rays_weigh(throughput);
        origin = hp;
        n_cur = hs.normal;
        alb_cur = hs.albedo;
        rough_cur = inst.mat_params.x;
        metal_cur = inst.mat_params.y;
        view_cur = -dir;
        if (b >= 2u) {
            let q = clamp(max(throughput.x, max(throughput.y, throughput.z)), 0.05, 0.95);
            if (rnd() > q) {
                alive = false;
            } else {
                throughput = throughput / q;
            }
        }
        b = b + 1u;
    }
    radiance = radiance + shadowed_light;
    if (any(radiance != radiance)) {
        radiance = vec3<f32>(0.0);
    }
    radiance = radiance * PT_TEST_BRDF_ENERGY_SCALE;
    if (dbg == 24.0) {
        store(pixel, radiance);
        return;
    }
    if (realtime) {
        accumulate_realtime(idx, gid, pixel, radiance, albedo, depth);
    } else {
        accumulate_progressive(idx, pixel, radiance);
    }
}
