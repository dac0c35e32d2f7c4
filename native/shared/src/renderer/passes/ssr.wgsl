// Screen-space reflections: one importance-sampled ray per pixel marched through the depth
// buffer; a miss takes the environment instead.
const PI: f32 = 3.14159265;

struct SsrParams {
    inv_proj: mat4x4<f32>,
    proj: mat4x4<f32>,
    params: vec4<f32>,
    inv_view_rot: mat4x4<f32>,
    params2: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: SsrParams;
@group(0) @binding(1) var depth_tex: texture_depth_2d;
@group(0) @binding(2) var depth_samp: sampler;
@group(0) @binding(3) var hdr_tex: texture_2d<f32>;
@group(0) @binding(4) var hdr_samp: sampler;
@group(0) @binding(5) var mat_tex: texture_2d<f32>;
@group(0) @binding(6) var mat_samp: sampler;
@group(0) @binding(7) var albedo_tex: texture_2d<f32>;
@group(0) @binding(8) var albedo_samp: sampler;
@group(0) @binding(9) var env_tex: texture_2d<f32>;
@group(0) @binding(10) var env_samp: sampler;

fn finite3(v: vec3<f32>) -> bool {
    return all(v == v) && all(abs(v) <= vec3<f32>(3.0e38));
}

fn scrub3(v: vec3<f32>) -> vec3<f32> {
    return select(vec3<f32>(0.0), v, (v == v) & (abs(v) <= vec3<f32>(3.0e38)));
}

fn luminance(c: vec3<f32>) -> f32 {
    return dot(c, vec3<f32>(0.2126, 0.7152, 0.0722));
}

fn view_from_depth(uv: vec2<f32>, depth: f32) -> vec3<f32> {
    let p = u.inv_proj * vec4<f32>(uv.x * 2.0 - 1.0, (1.0 - uv.y) * 2.0 - 1.0, depth, 1.0);
    return p.xyz / p.w;
}

fn ign(p: vec2<f32>) -> f32 {
    return fract(52.9829189 * fract(0.06711056 * p.x + 0.00583715 * p.y));
}

fn env_fallback(r: vec3<f32>, fresnel: vec3<f32>, roughness: f32, fade: f32) -> vec4<f32> {
    let d = normalize((u.inv_view_rot * vec4<f32>(r, 0.0)).xyz);
    let euv = vec2<f32>(fract(atan2(d.z, d.x) / (2.0 * PI)), acos(clamp(d.y, -1.0, 1.0)) / PI);
    var env = textureSampleLevel(env_tex, env_samp, euv, roughness * u.params2.x).rgb * u.params2.y;
    let closed = smoothstep(0.45, 0.95, u.params2.w);
    env = mix(env, vec3<f32>(0.96, 0.98, 1.04) * luminance(env) * 0.8, closed);
    var c = env * fresnel;
    c = c / (1.0 + luminance(c) / 4.0);
    return vec4<f32>(scrub3(c * fade * u.params.x), 0.0);
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
    let uv = in.uv;
    let depth = textureSampleLevel(depth_tex, depth_samp, uv, 0);
    let vpos = view_from_depth(uv, depth);
    let dpdx_v = dpdx(vpos);
    let dpdy_v = dpdy(vpos);
    if (depth >= 0.9999) {
        return vec4<f32>(0.0);
    }
    let mat = textureSampleLevel(mat_tex, mat_samp, uv, 0.0);
    // Values that are not numbers read as a rough dielectric: no reflection.
    let metallic = select(0.0, clamp(mat.r, 0.0, 1.0), mat.r == mat.r);
    let roughness = select(1.0, clamp(mat.g, 0.0, 1.0), mat.g == mat.g);
    let albedo = scrub3(textureSampleLevel(albedo_tex, albedo_samp, uv, 0.0).rgb);
    let fade = 1.0 - smoothstep(0.45, 0.70, roughness);
    if (fade <= 0.001) {
        return vec4<f32>(0.0);
    }
    let v = normalize(-vpos);
    var n = cross(dpdy_v, dpdx_v);
    let nl = dot(n, n);
    n = select(v, n * inverseSqrt(nl), nl > 1e-30 && finite3(n));
    if (dot(n, v) < 0.0) {
        n = -n;
    }
    let frame = u.params.w;
    let p = in.pos.xy;
    var xi = vec2<f32>(fract(sin(dot(p + frame * vec2<f32>(11.13, 7.77), vec2<f32>(12.9898, 78.233))) * 43758.5453),
                       fract(sin(dot(p + frame * vec2<f32>(3.17, 5.29), vec2<f32>(37.7191, 17.1123))) * 28471.1713));
    xi = clamp(xi, vec2<f32>(0.0001), vec2<f32>(0.9999));
    let a = roughness * roughness;
    let phi = 2.0 * PI * xi.x;
    let cos_t = sqrt((1.0 - xi.y) / (1.0 + (a * a - 1.0) * xi.y));
    let sin_t = sqrt(max(1.0 - cos_t * cos_t, 0.0));
    let up = select(vec3<f32>(0.0, 0.0, 1.0), vec3<f32>(1.0, 0.0, 0.0), abs(n.z) >= 0.999);
    let tx = normalize(cross(up, n));
    let ty = cross(n, tx);
    let h = normalize(tx * (sin_t * cos(phi)) + ty * (sin_t * sin(phi)) + n * cos_t);
    let r = reflect(-v, h);
    let f0 = mix(vec3<f32>(0.04), albedo, metallic);
    let fresnel = f0 + (vec3<f32>(1.0) - f0) * pow(1.0 - max(dot(n, v), 0.0), 5.0);
    if (r.z > 0.0) {
        return env_fallback(r, fresnel, roughness, fade);
    }

    let distance = u.params.y;
    let steps = max(u.params.z, 1.0);
    let step = distance / steps;
    let jitter = ign(p + frame * vec2<f32>(5.588238, 3.127137));
    let curve = max(u.params2.z, 1.0);
    let curved = curve > 1.001;
    var t = step * (0.5 + jitter);
    if (curved) {
        t = distance * pow((0.5 + jitter) / steps, curve);
    }
    // The ray is a line in clip space: clip(t) = clip0 + t * clip_dir. The scene's view z at a uv
    // needs only the z and w rows of the inverse projection.
    let clip0 = u.proj * vec4<f32>(vpos, 1.0);
    let clip_dir = u.proj * vec4<f32>(r, 0.0);
    let ip = u.inv_proj;
    let row_z = vec4<f32>(ip[0].z, ip[1].z, ip[2].z, ip[3].z);
    let row_w = vec4<f32>(ip[0].w, ip[1].w, ip[2].w, ip[3].w);
    var prev_t = 0.0;
    var hit = false;
    var hit_uv = vec2<f32>(0.0);
    let count = u32(steps);
    for (var i = 0u; i < count; i = i + 1u) {
        let clip = clip0 + clip_dir * t;
        if (clip.w <= 0.0) {
            break;
        }
        let ndc = clip.xyz / clip.w;
        if (abs(ndc.x) > 1.0 || abs(ndc.y) > 1.0 || ndc.z < 0.0 || ndc.z > 1.0) {
            break;
        }
        let suv = vec2<f32>(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
        let sd = textureSampleLevel(depth_tex, depth_samp, suv, 0);
        if (ndc.z >= sd) {
            let q = vec4<f32>(suv.x * 2.0 - 1.0, (1.0 - suv.y) * 2.0 - 1.0, sd, 1.0);
            let scene_z = dot(row_z, q) / dot(row_w, q);
            let ray_z = vpos.z + r.z * t;
            if (abs(ray_z - scene_z) < 2.0 * (t - prev_t) + 0.1) {
                hit = true;
                hit_uv = suv;
                if (curved) {
                    var lo = prev_t;
                    var hi = t;
                    for (var b = 0u; b < 5u; b = b + 1u) {
                        let mid = 0.5 * (lo + hi);
                        let mc = clip0 + clip_dir * mid;
                        let mn = mc.xyz / mc.w;
                        let muv = vec2<f32>(mn.x * 0.5 + 0.5, 0.5 - mn.y * 0.5);
                        if (mn.z >= textureSampleLevel(depth_tex, depth_samp, muv, 0)) {
                            hi = mid;
                            hit_uv = muv;
                        } else {
                            lo = mid;
                        }
                    }
                }
            }
            break;
        }
        prev_t = t;
        if (curved) {
            t = distance * pow((f32(i) + 1.5 + jitter) / steps, curve);
        } else {
            t = t + step;
        }
    }
    if (!hit) {
        return env_fallback(r, fresnel, roughness, fade);
    }
    let edge = clamp(10.0 * min(min(hit_uv.x, hit_uv.y), min(1.0 - hit_uv.x, 1.0 - hit_uv.y)), 0.0, 1.0);
    var c = scrub3(textureSampleLevel(hdr_tex, hdr_samp, hit_uv, 0.0).rgb) * fresnel * fade * u.params.x * edge;
    let l = luminance(c);
    if (l > 8.0) {
        c = c * (8.0 / l);
    }
    return vec4<f32>(scrub3(c), edge);
}
