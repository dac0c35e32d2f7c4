// Transmitted-shadow resolve: for each lit pixel behind a transmissive caster, adds
// direct sunlight x (transmittance - 1) to the HDR image, so only the part the caster lets through
// remains; indirect light stays as it is.

struct ResolveUniforms {
    inv_vp: mat4x4<f32>,
    cascade_vps: array<mat4x4<f32>, 3>,
    camera_pos: vec4<f32>,
    cascade_splits: vec4<f32>,
    sun_dir: vec4<f32>,
    sun_color: vec4<f32>,
    wind: vec4<f32>,
    cloud: vec4<f32>,
    target_size: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: ResolveUniforms;
@group(0) @binding(1) var scene_depth: texture_depth_2d;
@group(0) @binding(2) var scene_albedo: texture_2d<f32>;
@group(0) @binding(3) var scene_material: texture_2d<f32>;
@group(0) @binding(4) var trans_color_0: texture_2d<f32>;
@group(0) @binding(5) var trans_color_1: texture_2d<f32>;
@group(0) @binding(6) var trans_color_2: texture_2d<f32>;
@group(0) @binding(7) var trans_depth_0: texture_depth_2d;
@group(0) @binding(8) var trans_depth_1: texture_depth_2d;
@group(0) @binding(9) var trans_depth_2: texture_depth_2d;

const RESOLVE_PI: f32 = 3.14159265;

@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    let x = f32((i << 1u) & 2u);
    let y = f32(i & 2u);
    return vec4<f32>(x * 2.0 - 1.0, 1.0 - y * 2.0, 0.0, 1.0);
}

// Length of row k of the upper 3 x 3.
fn row_length(m: mat4x4<f32>, k: u32) -> f32 {
    return length(vec3<f32>(m[0][k], m[1][k], m[2][k]));
}

// Bilinear blend of four transmitted taps; a tap tints only receivers beyond its caster.
fn map_visibility(color: texture_2d<f32>, depth_map: texture_depth_2d, vp: mat4x4<f32>, world: vec3<f32>) -> vec3<f32> {
    let clip = vp * vec4<f32>(world, 1.0);
    let ndc = clip.xyz / max(abs(clip.w), 0.000001);
    if (ndc.x < -1.0 || ndc.x > 1.0 || ndc.y < -1.0 || ndc.y > 1.0 || ndc.z < 0.0 || ndc.z > 1.0) {
        return vec3<f32>(1.0);
    }
    let uv = vec2<f32>(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
    let size = textureDimensions(depth_map);
    let dims = vec2<f32>(size);
    let bias = 2.0 * (2.0 / max(row_length(vp, 0u) * dims.x, 1e-30)) * row_length(vp, 2u);
    let t = uv * dims - 0.5;
    let base = floor(t);
    let f = t - base;
    let top = vec2<i32>(size) - vec2<i32>(1);
    var taps: array<vec3<f32>, 4>;
    for (var k = 0u; k < 4u; k = k + 1u) {
        let q = clamp(vec2<i32>(base) + vec2<i32>(i32(k & 1u), i32(k >> 1u)), vec2<i32>(0), top);
        var tap = vec3<f32>(1.0);
        if (ndc.z > textureLoad(depth_map, q, 0) + bias) {
            tap = textureLoad(color, q, 0).rgb;
        }
        taps[k] = tap;
    }
    return mix(mix(taps[0], taps[1], f.x), mix(taps[2], taps[3], f.x), f.y);
}

fn cascade_visibility(k: u32, world: vec3<f32>) -> vec3<f32> {
    if (k == 0u) {
        return map_visibility(trans_color_0, trans_depth_0, u.cascade_vps[0], world);
    }
    if (k == 1u) {
        return map_visibility(trans_color_1, trans_depth_1, u.cascade_vps[1], world);
    }
    return map_visibility(trans_color_2, trans_depth_2, u.cascade_vps[2], world);
}

// The cascade by camera distance, blended towards the next one over the last tenth of its range.
fn sample_transmitted_shadow(world: vec3<f32>) -> vec3<f32> {
    let d = distance(world, u.camera_pos.xyz);
    let s = u.cascade_splits;
    var k = 2u;
    var near = s.y;
    var far = s.z;
    if (d <= s.x) {
        k = 0u;
        near = 0.0;
        far = s.x;
    } else if (d <= s.y) {
        k = 1u;
        near = s.x;
        far = s.y;
    }
    let value = cascade_visibility(k, world);
    let zone = max(0.1 * (far - near), 0.0001);
    if (far - d < zone && k < 2u) {
        return mix(cascade_visibility(k + 1u, world), value, clamp((far - d) / zone, 0.0, 1.0));
    }
    return value;
}

fn resolve_luma(c: vec3<f32>) -> f32 {
    return dot(c, vec3<f32>(0.2126, 0.7152, 0.0722));
}

fn primary_direct(n: vec3<f32>, v: vec3<f32>, l: vec3<f32>, base: vec3<f32>, metallic: f32, roughness: f32) -> vec3<f32> {
    let nl = max(dot(n, l), 0.0);
    if (nl <= 0.0) {
        return vec3<f32>(0.0);
    }
    let nv = max(dot(n, v), 0.0001);
    let h = normalize(v + l);
    let nh = max(dot(n, h), 0.0);
    let vh = max(dot(v, h), 0.0);
    let alpha = max(roughness * roughness, 0.002025);
    let a2 = alpha * alpha;
    let f0 = mix(vec3<f32>(0.04), base, metallic);
    let fresnel = f0 + (vec3<f32>(1.0) - f0) * pow(clamp(1.0 - vh, 0.0, 1.0), 5.0);
    let k = nh * nh * (a2 - 1.0) + 1.0;
    let dist = a2 / (RESOLVE_PI * k * k);
    let vis = 0.5 / max(nl * sqrt(nv * nv * (1.0 - a2) + a2) + nv * sqrt(nl * nl * (1.0 - a2) + a2), 0.00001);
    let spec = dist * vis * fresnel;
    let cap = 1.0 / (1.0 + resolve_luma(spec) / 0.3);
    let damp = smoothstep(0.05, 0.75, roughness);
    let scale = mix(1.0, mix(0.08, 1.0, smoothstep(0.15, 0.75, roughness)), 1.0 - metallic);
    let specular = spec * scale * damp * cap;
    let diffuse = (vec3<f32>(1.0) - fresnel) * (1.0 - metallic) * base / RESOLVE_PI;
    return (diffuse + specular) * u.sun_color.rgb * u.sun_dir.w * nl;
}

@fragment
fn fs_main(@builtin(position) position: vec4<f32>) -> @location(0) vec4<f32> {
    let pixel = floor(position.xy);
    let p = vec2<i32>(pixel);
    let depth = textureLoad(scene_depth, p, 0);
    let uv = (pixel + 0.5) / u.target_size.xy;
    let ndc = vec4<f32>(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, depth, 1.0);
    let world_h = u.inv_vp * ndc;
    let world = world_h.xyz / max(abs(world_h.w), 0.000001);
    // Derivatives in uniform control flow, before any pixel returns.
    let ddx = dpdx(world);
    let ddy = dpdy(world);
    if (depth >= 0.999999) {
        return vec4<f32>(0.0);
    }
    let v = normalize(u.camera_pos.xyz - world);
    var n = normalize(cross(ddy, ddx));
    if (dot(n, v) < 0.0) {
        n = -n;
    }
    let transmittance = sample_transmitted_shadow(world);
    if (all(transmittance >= vec3<f32>(0.999))) {
        return vec4<f32>(0.0);
    }
    // The surface is read only under a caster.
    let albedo = textureLoad(scene_albedo, p, 0);
    let mat = textureLoad(scene_material, p, 0);
    let base = clamp(albedo.rgb, vec3<f32>(0.0), vec3<f32>(1.0));
    let metallic = clamp(mat.r, 0.0, 1.0);
    let roughness = clamp(mat.g, 0.045, 1.0);
    let opaque_visibility = clamp(1.0 - albedo.a, 0.0, 1.0);
    let l = normalize(u.sun_dir.xyz);
    let cloud_visibility = cloud_ground_shadow(world, l, u.wind, u.wind.w, u.cloud, -1.0);
    let direct = primary_direct(n, v, l, base, metallic, roughness) * opaque_visibility * cloud_visibility;
    return vec4<f32>(direct * (transmittance - vec3<f32>(1.0)), 0.0);
}
