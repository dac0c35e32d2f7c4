// Horizon-based ambient occlusion at half resolution, two of eight directions a frame, with a
// reprojected history.
const PI: f32 = 3.14159265;
const DIRECTIONS: u32 = 8u;
const STEPS: u32 = 8u;
const SKY_Z: f32 = 5000.0;
const CONTACT_SHADOWS: bool = false;

struct SsaoParams {
    params: vec4<f32>,
    proj_row01: vec4<f32>,
    proj_z: vec4<f32>,
    light_dir_vs: vec4<f32>,
    size: vec4<u32>,
    temporal: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: SsaoParams;
@group(0) @binding(1) var ao_out: texture_storage_2d<rgba8unorm, write>;
// The horizon search reads level 0 only; the sampler and the coarse levels stay bound.
@group(0) @binding(2) var hiz_samp: sampler;
@group(0) @binding(3) var hiz0: texture_2d<f32>;
@group(0) @binding(4) var hiz1: texture_2d<f32>;
@group(0) @binding(5) var hiz2: texture_2d<f32>;
@group(0) @binding(6) var hiz3: texture_2d<f32>;
@group(0) @binding(7) var hiz4: texture_2d<f32>;
@group(0) @binding(8) var velocity_tex: texture_2d<f32>;
@group(0) @binding(9) var history_in: texture_2d<f32>;
@group(0) @binding(10) var filt_samp: sampler;
@group(0) @binding(11) var history_out: texture_storage_2d<rgba8unorm, write>;

// Level 0 with the point sampler; the lookups below name texel centres, so each reads one texel.
fn depth_at(uv: vec2<f32>) -> f32 {
    return textureSampleLevel(hiz0, hiz_samp, uv, 0.0).r;
}

fn view_pos(uv: vec2<f32>, depth: f32) -> vec3<f32> {
    let ndc = vec2<f32>(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0);
    let vz = -depth;
    let vx = -(ndc.x + u.proj_row01.z) * vz * u.proj_z.z;
    let vy = -(ndc.y + u.proj_row01.w) * vz * u.proj_z.w;
    return vec3<f32>(vx, vy, vz);
}

fn finite1(v: f32) -> bool {
    return v == v && abs(v) <= 3.0e38;
}

const SKY_HORIZON: f32 = 2.0;

// The attenuated horizon of the level-0 texel under suv, or SKY_HORIZON for sky. The
// position is rebuilt at the texel's centre so a plane stays a plane; the coarse levels hold
// the nearest depth of their block and would lift every slanted surface towards the camera.
fn sample_horizon(suv: vec2<f32>, p: vec3<f32>, n: vec3<f32>, inv_radius: f32, size: vec2<f32>) -> f32 {
    // The centre of the texel under suv, held inside the edge texels like the sampler's clamp.
    let half_texel = vec2<f32>(0.5, 0.5) / size;
    let tuv = clamp((floor(suv * size) + vec2<f32>(0.5, 0.5)) / size, half_texel, vec2<f32>(1.0, 1.0) - half_texel);
    let sd = depth_at(tuv);
    if (sd >= SKY_Z) {
        return SKY_HORIZON;
    }
    let diff = view_pos(tuv, sd) - p;
    let dist = length(diff);
    if (!(dist > 0.001)) {
        return -1.0;
    }
    let att = clamp(1.0 - dist * inv_radius, 0.0, 1.0);
    return mix(-1.0, dot(diff, n) / dist, att);
}

// Visibility of one direction: the highest attenuated horizon on both sides.
fn scan_direction(uv: vec2<f32>, p: vec3<f32>, n: vec3<f32>, angle: f32, step: f32, inv_radius: f32,
                  size: vec2<f32>) -> f32 {
    let dir = vec2<f32>(cos(angle), sin(angle)) * step;
    var max_pos = -1.0;
    var max_neg = -1.0;
    var pos_open = true;
    var neg_open = true;
    for (var s = 1u; s <= STEPS; s = s + 1u) {
        if (!pos_open && !neg_open) {
            break;
        }
        let offset = dir * f32(s);
        if (pos_open) {
            let h = sample_horizon(uv + offset, p, n, inv_radius, size);
            if (h == SKY_HORIZON) {
                pos_open = false;
            } else {
                max_pos = max(max_pos, h);
            }
        }
        if (neg_open) {
            let h = sample_horizon(uv - offset, p, n, inv_radius, size);
            if (h == SKY_HORIZON) {
                neg_open = false;
            } else {
                max_neg = max(max_neg, h);
            }
        }
    }
    return ((1.0 - clamp(max_pos, 0.0, 1.0)) + (1.0 - clamp(max_neg, 0.0, 1.0))) * 0.5;
}

fn contact_term(p: vec3<f32>, n: vec3<f32>) -> f32 {
    var contact = 1.0;
    let l = normalize(u.light_dir_vs.xyz);
    if (!CONTACT_SHADOWS || dot(n, l) <= 0.1) {
        return contact;
    }
    for (var i = 1u; i <= 12u; i = i + 1u) {
        let q = p + l * (0.2 * f32(i) / 12.0);
        let clip_w = -q.z;
        if (clip_w <= 0.0) {
            break;
        }
        let ndc = vec2<f32>((u.proj_row01.x * q.x + u.proj_row01.z * q.z) / clip_w,
                            (u.proj_row01.y * q.y + u.proj_row01.w * q.z) / clip_w);
        let suv = vec2<f32>(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
        if (any(suv < vec2<f32>(0.0)) || any(suv > vec2<f32>(1.0))) {
            break;
        }
        let sd = depth_at(suv);
        if (sd < SKY_Z && -q.z - sd > 0.01) {
            contact = f32(i) / 12.0;
            break;
        }
    }
    return contact;
}

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let size = u.size.xy;
    if (gid.x >= size.x || gid.y >= size.y) {
        return;
    }
    let px = vec2<i32>(gid.xy);
    let fsize = vec2<f32>(size);
    let uv = (vec2<f32>(gid.xy) + vec2<f32>(0.5, 0.5)) / fsize;
    let z = depth_at(uv);
    if (z >= SKY_Z) {
        textureStore(ao_out, px, vec4<f32>(1.0, 1.0, 0.0, 1.0));
        textureStore(history_out, px, vec4<f32>(1.0, 1.0, 0.0, 1.0));
        return;
    }
    let hsize = vec2<f32>(textureDimensions(hiz0));
    let texel = vec2<f32>(1.0, 1.0) / fsize;
    let p = view_pos(uv, z);
    let uv_r = uv + vec2<f32>(texel.x, 0.0);
    let uv_u = uv - vec2<f32>(0.0, texel.y);
    let uv_l = uv - vec2<f32>(texel.x, 0.0);
    let uv_d = uv + vec2<f32>(0.0, texel.y);
    let zr = depth_at(uv_r);
    let zu = depth_at(uv_u);
    let zl = depth_at(uv_l);
    let zd = depth_at(uv_d);
    // Across a depth edge the neighbour on the same surface (the smaller step) gives the tangent.
    let tan_x = select(p - view_pos(uv_l, zl), view_pos(uv_r, zr) - p, abs(zr - z) <= abs(zl - z));
    let tan_y = select(p - view_pos(uv_d, zd), view_pos(uv_u, zu) - p, abs(zu - z) <= abs(zd - z));
    var n = cross(tan_x, tan_y);
    let nl = dot(n, n);
    n = select(vec3<f32>(0.0, 0.0, 1.0), n * inverseSqrt(nl), nl > 1e-20 && finite1(nl));

    let ign = fract(52.9829189 * fract(0.06711056 * f32(px.x) + 0.00583715 * f32(px.y)));
    let jitter = ign * PI + u.temporal.y * PI;
    let radius = u.params.z;
    let screen_radius = clamp(radius * 0.5 * (abs(u.proj_row01.x) + abs(u.proj_row01.y)) / max(abs(p.z), 1e-6),
                              2.0 * max(texel.x, texel.y), 0.05);
    let step = screen_radius / f32(STEPS);
    let inv_radius = 1.0 / max(radius, 1e-6);
    let phase = (u.size.z + u32(px.x & 1) + 2u * u32(px.y & 1)) % 4u;

    let v0 = scan_direction(uv, p, n, (f32(phase) / f32(DIRECTIONS)) * PI + jitter, step, inv_radius, hsize);
    let v1 = scan_direction(uv, p, n, (f32(phase + 4u) / f32(DIRECTIONS)) * PI + jitter, step, inv_radius, hsize);
    var sum = v0 + v1;
    var count = 2.0;
    let anisotropic = abs(v0 - v1) > 0.3;
    let farthest = max(max(zr, zu), max(zl, zd));
    let nearest = min(min(zr, zu), min(zl, zd));
    let silhouette = farthest > 1.08 * z || nearest < 0.92 * z;
    if ((anisotropic && silhouette) || -p.z < 1.5) {
        for (var d = 0u; d < DIRECTIONS; d = d + 1u) {
            if (d % 4u == phase) {
                continue;
            }
            sum = sum + scan_direction(uv, p, n, (f32(d) / f32(DIRECTIONS)) * PI + jitter, step, inv_radius, hsize);
            count = count + 1.0;
        }
    }
    var raw = sum / count;
    raw = select(1.0, raw, finite1(raw));

    let vsize = vec2<i32>(textureDimensions(velocity_tex));
    let vpx = clamp(vec2<i32>(uv * vec2<f32>(vsize)), vec2<i32>(0, 0), vsize - vec2<i32>(1, 1));
    var v = textureLoad(velocity_tex, vpx, 0).xy;
    v = select(vec2<f32>(0.0), v, vec2<bool>(finite1(v.x), finite1(v.y)));
    let prev_uv = vec2<f32>(uv.x - v.x, uv.y + v.y);
    let broken = any(prev_uv < vec2<f32>(0.0)) || any(prev_uv > vec2<f32>(1.0));
    var history = raw;
    if (!broken) {
        history = textureSampleLevel(history_in, filt_samp, prev_uv, 0.0).r;
    }
    let refresh = broken || u.size.w != 0u;
    let clamped = clamp(raw, history - 0.15, history + 0.15);
    let motion = smoothstep(0.0005, 0.008, length(v));
    let alpha = select(mix(u.temporal.x, 0.85, motion), 1.0, refresh);
    let ao = mix(history, select(clamped, raw, refresh), alpha);

    let strength = u.params.w;
    let final_ao = mix(1.0, max(ao * ao, 0.15), strength);
    let contact = mix(0.1, 1.0, contact_term(p, n));
    textureStore(ao_out, px, vec4<f32>(clamp(final_ao, 0.0, 1.0), clamp(contact, 0.0, 1.0), 0.0, 1.0));
    textureStore(history_out, px, vec4<f32>(clamp(ao, 0.0, 1.0), clamp(contact, 0.0, 1.0), 0.0, 1.0));
}
