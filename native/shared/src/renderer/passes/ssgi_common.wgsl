// Screen-space GI probes: constants and helpers shared by every probe shader.
const PROBE_TILE_SIZE: u32 = 8u;
const PROBE_OCT_SIZE: u32 = 8u;
const PROBE_OCT_TEXELS: u32 = 64u;
const PROBE_TRACE_RAYS: u32 = 8u;
const HIZ_SKY_Z: f32 = 10000.0;
const PI: f32 = 3.14159265;

struct ProbeHeader {
    world_pos: vec4<f32>,
    normal: vec4<f32>,
    diffuse: vec4<f32>,
    current_diffuse: vec4<f32>,
    previous_world_pos: vec4<f32>,
    previous_normal: vec4<f32>,
    previous_diffuse: vec4<f32>,
};

fn view_pos_from_linear(uv: vec2<f32>, depth: f32, proj_row01: vec4<f32>) -> vec3<f32> {
    let ndc = vec2<f32>(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0);
    let vz = -depth;
    return vec3<f32>(-(ndc.x + proj_row01.z) * vz / proj_row01.x, -(ndc.y + proj_row01.w) * vz / proj_row01.y, vz);
}

fn probe_bounded(v: f32) -> f32 {
    return select(0.0, v, v == v && abs(v) <= 65504.0);
}

fn bounded_probe_history(v: vec4<f32>) -> vec4<f32> {
    return vec4<f32>(probe_bounded(v.x), probe_bounded(v.y), probe_bounded(v.z), probe_bounded(v.w));
}

fn probe_finite4(v: vec4<f32>) -> bool {
    return all(v == v) && all(abs(v) <= vec4<f32>(65504.0));
}

fn safe_probe_direction(v: vec3<f32>, fallback: vec3<f32>) -> vec3<f32> {
    let b = vec3<f32>(probe_bounded(v.x), probe_bounded(v.y), probe_bounded(v.z));
    let l2 = dot(b, b);
    if (l2 <= 1e-6) {
        return fallback;
    }
    return b * inverseSqrt(l2);
}

fn oct_wrap(v: vec2<f32>) -> vec2<f32> {
    return (vec2<f32>(1.0) - abs(v.yx)) * select(vec2<f32>(-1.0), vec2<f32>(1.0), v >= vec2<f32>(0.0));
}

fn oct_encode(n: vec3<f32>) -> vec2<f32> {
    let p = n.xy / (abs(n.x) + abs(n.y) + abs(n.z));
    let q = select(oct_wrap(p), p, n.z >= 0.0);
    return q * 0.5 + vec2<f32>(0.5);
}

fn oct_decode(e: vec2<f32>) -> vec3<f32> {
    let f = e * 2.0 - vec2<f32>(1.0);
    var n = vec3<f32>(f.x, f.y, 1.0 - abs(f.x) - abs(f.y));
    let t = clamp(-n.z, 0.0, 1.0);
    n = vec3<f32>(n.x + select(t, -t, n.x >= 0.0), n.y + select(t, -t, n.y >= 0.0), n.z);
    return normalize(n);
}

fn reverse4(v: u32) -> u32 {
    return ((v & 1u) << 3u) | ((v & 2u) << 1u) | ((v & 4u) >> 1u) | ((v & 8u) >> 3u);
}

fn probe_lattice_jitter(phase: u32) -> vec2<f32> {
    let p = phase & 15u;
    return (vec2<f32>(f32(p), f32(reverse4(p))) + vec2<f32>(0.5)) / 16.0 - vec2<f32>(0.5);
}

fn probe_spatial_azimuth(p: vec3<f32>) -> f32 {
    return dot(p, vec3<f32>(0.754877666, 0.569840296, 0.438289017));
}

fn probe_trace_direction(r: u32, n: vec3<f32>, probe_pos: vec3<f32>, frame: u32) -> vec3<f32> {
    let u = (f32(r) + 0.5) / 8.0;
    let v = fract(f32(r) * 0.6180339887498948 + 0.37 + probe_spatial_azimuth(probe_pos) + f32(frame % 16u) / 16.0);
    let radius = sqrt(u);
    let z = sqrt(1.0 - u);
    let phi = 2.0 * PI * v;
    let aux = select(vec3<f32>(0.0, 1.0, 0.0), vec3<f32>(1.0, 0.0, 0.0), abs(n.y) > 0.95);
    let t = normalize(cross(aux, n));
    let b = cross(n, t);
    return normalize(t * (radius * cos(phi)) + b * (radius * sin(phi)) + n * z);
}

fn probe_luminance(c: vec3<f32>) -> f32 {
    return dot(c, vec3<f32>(0.2126, 0.7152, 0.0722));
}

fn probe_spacing(depth: f32, p00: f32, half_width: f32) -> f32 {
    return 2.0 * max(depth, 0.1) * 8.0 / max(abs(p00) * half_width, 0.0001);
}
