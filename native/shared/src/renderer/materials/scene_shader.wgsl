// Scene shader: every forward pipeline that draws scene geometry is made from this text.
// Variants edit it at fixed anchors (function heads, marker comments, declarations); the
// anchor table beside the C++ that owns this file lists them. Keep them byte for byte.

// ---------------------------------------------------------------------------------------------
// Cloud deck (shared with the sky shader)

fn cloud_hash(p: vec2<f32>) -> f32 {
    return fract(sin(dot(p, vec2<f32>(127.1, 311.7))) * 43758.5453);
}

fn cloud_noise(p: vec2<f32>) -> f32 {
    let cell = floor(p);
    let f = fract(p);
    let w = f * f * (3.0 - 2.0 * f);
    let a = cloud_hash(cell);
    let b = cloud_hash(cell + vec2<f32>(1.0, 0.0));
    let c = cloud_hash(cell + vec2<f32>(0.0, 1.0));
    let d = cloud_hash(cell + vec2<f32>(1.0, 1.0));
    return mix(mix(a, b, w.x), mix(c, d, w.x), w.y);
}

fn cloud_fbm(p: vec2<f32>) -> f32 {
    var sum = 0.0;
    var amp = 0.5;
    var q = p;
    for (var octave = 0; octave < 5; octave = octave + 1) {
        sum = sum + amp * cloud_noise(q);
        amp = amp * 0.5;
        q = q * 2.03;
    }
    return sum;
}

fn cloud_drift(wind: vec4<f32>, speed: f32, time: f32) -> vec2<f32> {
    var dir = wind.xy;
    if (dot(dir, dir) < 1e-6) {
        dir = vec2<f32>(1.0, 0.25);
    }
    return normalize(dir) * speed * time;
}

fn cloud_density_weather(deck_point: vec2<f32>, wind: vec4<f32>, time: f32, cp: vec4<f32>, cover: f32) -> f32 {
    let p = (deck_point - cloud_drift(wind, cp.w, time)) * cp.z;
    let f = cloud_fbm(p);
    if (cover < 0.0) {
        return smoothstep(0.56, 1.04, f);
    }
    let c = clamp(cover, 0.0, 1.0);
    let lo = mix(0.86, -0.26, c);
    let width = mix(0.42, 0.20, c);
    return smoothstep(lo, lo + width, f);
}

fn cloud_density(deck_point: vec2<f32>, wind: vec4<f32>, time: f32, cp: vec4<f32>) -> f32 {
    return cloud_density_weather(deck_point, wind, time, cp, -1.0);
}

// XZ where a ray from `origin` along `dir` (dir.y > 0) meets the deck at `height`.
fn cloud_deck_hit(origin: vec3<f32>, dir: vec3<f32>, height: f32) -> vec2<f32> {
    let t = (height - origin.y) / max(dir.y, 1e-4);
    return origin.xz + dir.xz * t;
}

fn cloud_cover_view_weather(dir: vec3<f32>, sun: vec3<f32>, wind: vec4<f32>, cp: vec4<f32>, cover: f32) -> vec2<f32> {
    let closed = smoothstep(0.55, 0.95, cover);
    let sun_term = clamp(dot(dir, sun) * 0.5 + 0.5, 0.0, 1.0);
    if (dir.y <= 0.02) {
        return vec2<f32>(closed, sun_term);
    }
    let hit = cloud_deck_hit(vec3<f32>(0.0), dir, cp.y);
    var density = cloud_density_weather(hit, wind, wind.w, cp, cover);
    density = density * (1.0 - smoothstep(0.90, 0.999, dot(dir, sun)) * 0.8 * (1.0 - closed)) * mix(0.9, 1.0, closed);
    return vec2<f32>(mix(closed, density, smoothstep(0.03, 0.24, dir.y)), sun_term);
}

fn cloud_cover_view(dir: vec3<f32>, sun: vec3<f32>, wind: vec4<f32>, cp: vec4<f32>) -> vec2<f32> {
    return cloud_cover_view_weather(dir, sun, wind, cp, -1.0);
}

fn cloud_shadow_at_weather(world: vec3<f32>, sun: vec3<f32>, wind: vec4<f32>, cp: vec4<f32>, cover: f32) -> f32 {
    let strength = max(cp.x, smoothstep(0.35, 0.9, cover) * 0.94);
    if (strength <= 0.0 || sun.y <= 0.02) {
        return 1.0;
    }
    let hit = cloud_deck_hit(world, sun, cp.y);
    return 1.0 - cloud_density_weather(hit, wind, wind.w, cp, cover) * strength * smoothstep(0.02, 0.20, sun.y);
}

fn cloud_shadow_at(world: vec3<f32>, sun: vec3<f32>, wind: vec4<f32>, cp: vec4<f32>) -> f32 {
    return cloud_shadow_at_weather(world, sun, wind, cp, -1.0);
}

// ---------------------------------------------------------------------------------------------
// Foliage wind (shared with the shadow pass)

fn foliage_wind_world(rel: vec3<f32>, origin: vec3<f32>, wind: vec4<f32>, amount: f32, leaf: f32) -> vec3<f32> {
    if (amount <= 0.0 || wind.z <= 0.0) {
        return vec3<f32>(0.0);
    }
    let amp = wind.z * amount;
    let t = wind.w;
    let phase = origin.x * 0.137 + origin.z * 0.241;
    let h = max(rel.y, 0.0);
    let reach = length(rel.xz);
    let bend = amp * 0.22 * h * h * sin(t * 0.95 + phase);
    let swing = amp * 0.70 * reach * clamp(h * 0.5, 0.0, 1.0) * sin(t * 2.4 + phase + atan2(rel.z, rel.x) * 1.7);
    let flutter = amp * 0.60 * leaf * sin(t * 6.0 + phase + h * 3.1 + reach * 5.0);
    var offset = vec3<f32>(wind.x, 0.0, wind.y) * (bend + swing + flutter);
    offset.y = offset.y + flutter * 0.45 - bend * 0.15;
    return offset;
}

// Local position displaced by the wind; rotation with uniform scale is assumed.
fn foliage_wind_local(position: vec3<f32>, model: mat4x4<f32>, wind: vec4<f32>, amount: f32, leaf: f32) -> vec3<f32> {
    let origin = model[3].xyz;
    let rel = (model * vec4<f32>(position, 0.0)).xyz;
    let offset = foliage_wind_world(rel, origin, wind, amount, leaf);
    let scale2 = max(dot(model[0].xyz, model[0].xyz), 1e-8);
    let local_offset = vec3<f32>(dot(offset, model[0].xyz), dot(offset, model[1].xyz), dot(offset, model[2].xyz)) / scale2;
    return position + local_offset;
}

// ---------------------------------------------------------------------------------------------
// Structures

struct Uniforms3D {
    mvp: mat4x4<f32>,
    model: mat4x4<f32>,
    prev_mvp: mat4x4<f32>,
    model_tint: vec4<f32>,
    misc: vec4<f32>,
};

struct JointMatrices {
    matrices: array<mat4x4<f32>, 1024>,
};

struct DirLight {
    direction: vec4<f32>,
    color: vec4<f32>,
};

struct PointLight {
    position: vec4<f32>,
    color: vec4<f32>,
};

struct Lighting {
    ambient: vec4<f32>,
    light_dir: vec4<f32>,
    light_color: vec4<f32>,
    dir_light_count: vec4<f32>,
    dir_lights: array<DirLight, 8>,
    point_light_count: vec4<f32>,
    point_lights: array<PointLight, 256>,
    camera_pos: vec4<f32>,
    shadow_cascade_vps: array<mat4x4<f32>, 3>,
    shadow_cascade_splits: vec4<f32>,
    shadow_view_matrix: mat4x4<f32>,
    wind: vec4<f32>,
    cloud: vec4<f32>,
    frame_misc: vec4<f32>,
    weather: vec4<f32>,
};

struct MaterialFactors {
    metal_rough: vec4<f32>,
    emissive: vec4<f32>,
    spec_gloss: vec4<f32>,
    uv_transforms: array<vec4<f32>, 10>,
};

struct VertexInputScene {
    @location(0) position: vec3<f32>,
    @location(1) normal: vec3<f32>,
    @location(2) color: vec4<f32>,
    @location(3) uv: vec2<f32>,
    @location(4) joints: vec4<f32>,
    @location(5) weights: vec4<f32>,
    @location(6) tangent: vec4<f32>,
};

struct VertexOutputScene {
    @builtin(position) @invariant clip_position: vec4<f32>,
    @location(0) normal: vec3<f32>,
    @location(1) color: vec4<f32>,
    @location(2) uv: vec2<f32>,
    @location(3) world_pos: vec3<f32>,
    @location(4) tangent: vec4<f32>,
    @location(5) curr_clip: vec4<f32>,
    @location(6) prev_clip: vec4<f32>,
};

// ---------------------------------------------------------------------------------------------
// Bindings

@group(0) @binding(0) var<uniform> u: Uniforms3D;

@group(1) @binding(0) var<uniform> lighting: Lighting;
@group(1) @binding(1) var env_tex: texture_2d<f32>;
@group(1) @binding(2) var env_samp: sampler;
@group(1) @binding(3) var brdf_lut_tex: texture_2d<f32>;
@group(1) @binding(4) var brdf_lut_samp: sampler;
@group(1) @binding(5) var shadow_tex: texture_depth_2d_array;
@group(1) @binding(8) var shadow_samp: sampler_comparison;
@group(1) @binding(9) var env_diffuse_tex: texture_2d<f32>;

@group(2) @binding(0) var base_color_tex: texture_2d<f32>;
@group(2) @binding(1) var base_color_samp: sampler;
@group(2) @binding(2) var normal_tex: texture_2d<f32>;
@group(2) @binding(3) var normal_samp: sampler;
@group(2) @binding(4) var mr_tex: texture_2d<f32>;
@group(2) @binding(5) var mr_samp: sampler;
@group(2) @binding(6) var em_tex: texture_2d<f32>;
@group(2) @binding(7) var em_samp: sampler;
@group(2) @binding(8) var<uniform> material: MaterialFactors;
@group(2) @binding(9) var occ_tex: texture_2d<f32>;
@group(2) @binding(10) var occ_samp: sampler;

@group(3) @binding(0) var<uniform> joints: JointMatrices;
@group(3) @binding(1) var<uniform> joints_prev: JointMatrices;

const PI: f32 = 3.14159265;

// ---------------------------------------------------------------------------------------------
// Equirectangular look-ups

fn equirect_uv(dir: vec3<f32>) -> vec2<f32> {
    let d = normalize(dir);
    let lon = atan2(d.z, d.x);
    let lat = acos(clamp(d.y, -1.0, 1.0));
    // +X at u = 0, +Z at u = 0.25, as the environment bake writes it.
    return vec2<f32>(fract(lon / (2.0 * PI)), lat / PI);
}

fn env_sample(dir: vec3<f32>) -> vec3<f32> {
    return textureSampleLevel(env_tex, env_samp, equirect_uv(dir), 0.0).rgb;
}

fn env_sample_lod(dir: vec3<f32>, lod: f32) -> vec3<f32> {
    return textureSampleLevel(env_tex, env_samp, equirect_uv(dir), lod).rgb;
}

fn env_diffuse_sample(dir: vec3<f32>) -> vec3<f32> {
    return textureSampleLevel(env_diffuse_tex, env_samp, equirect_uv(dir), 0.0).rgb;
}

// ---------------------------------------------------------------------------------------------
// Vertex stage

fn safe_tangent(t: vec3<f32>) -> vec3<f32> {
    if (dot(t, t) > 1e-8) {
        return normalize(t);
    }
    return vec3<f32>(0.0);
}

// True when no lane is infinite or NaN (tested on the exponent bits, which no optimiser folds).
fn finite3(v: vec3<f32>) -> bool {
    return all((bitcast<vec3<u32>>(v) & vec3<u32>(0x7f800000u)) != vec3<u32>(0x7f800000u));
}

// A light direction made unit length, or zero when it is not finite or too short to point anywhere.
// Scaling by the largest lane first keeps large finite directions from overflowing.
fn light_direction(d: vec3<f32>) -> vec3<f32> {
    if (!finite3(d)) {
        return vec3<f32>(0.0);
    }
    let m = max(max(abs(d.x), abs(d.y)), abs(d.z));
    if (dot(d, d) <= 1e-12 && m <= 1e-6) {
        return vec3<f32>(0.0);
    }
    return normalize(d / m);
}

fn skin_matrix(palette_index: vec4<u32>, w: vec4<f32>) -> mat4x4<f32> {
    return joints.matrices[palette_index.x] * w.x + joints.matrices[palette_index.y] * w.y
        + joints.matrices[palette_index.z] * w.z + joints.matrices[palette_index.w] * w.w;
}

fn skin_matrix_prev(palette_index: vec4<u32>, w: vec4<f32>) -> mat4x4<f32> {
    return joints_prev.matrices[palette_index.x] * w.x + joints_prev.matrices[palette_index.y] * w.y
        + joints_prev.matrices[palette_index.z] * w.z + joints_prev.matrices[palette_index.w] * w.w;
}

@vertex
fn vs_main_scene(in: VertexInputScene) -> VertexOutputScene {
    if (u.misc.y > 0.5) {
        var o: VertexOutputScene;
        var sk_world = u.model * vec4<f32>(in.position, 1.0);
        var sk_prev_world = sk_world;
        var sk_n = (u.model * vec4<f32>(in.normal, 0.0)).xyz;
        var sk_t = (u.model * vec4<f32>(in.tangent.xyz, 0.0)).xyz;
        let weight_sum = in.weights.x + in.weights.y + in.weights.z + in.weights.w;
        if (weight_sum > 0.01) {
            let palette_index = vec4<u32>(in.joints + vec4<f32>(u.misc.x));
            let skin = skin_matrix(palette_index, in.weights);
            sk_world = skin * vec4<f32>(in.position, 1.0);
            sk_prev_world = skin_matrix_prev(palette_index, in.weights) * vec4<f32>(in.position, 1.0);
            sk_n = (skin * vec4<f32>(in.normal, 0.0)).xyz;
            sk_t = (skin * vec4<f32>(in.tangent.xyz, 0.0)).xyz;
        }
        o.clip_position = u.mvp * sk_world;
        o.curr_clip = o.clip_position;
        o.normal = safe_tangent(sk_n);
        o.color = in.color * u.model_tint;
        o.uv = in.uv;
        o.world_pos = sk_world.xyz;
        o.tangent = vec4<f32>(safe_tangent(sk_t), in.tangent.w);
        o.prev_clip = u.prev_mvp * sk_prev_world;
        return o;
    }
    var out: VertexOutputScene;
    var local = in.position;
    var prev_local = in.position;
    if (u.misc.z > 0.0 && lighting.wind.z > 0.0) {
        var leaf = 0.0;
        if (material.metal_rough.w > 0.0) {
            leaf = 1.0;
        }
        local = foliage_wind_local(in.position, u.model, lighting.wind, u.misc.z, leaf);
        var prev_wind = lighting.wind;
        prev_wind.w = prev_wind.w - lighting.frame_misc.x;
        prev_local = foliage_wind_local(in.position, u.model, prev_wind, u.misc.z, leaf);
    }
    out.clip_position = u.mvp * vec4<f32>(local, 1.0);
    out.curr_clip = out.clip_position;
    out.normal = safe_tangent((u.model * vec4<f32>(in.normal, 0.0)).xyz);
    out.color = in.color * u.model_tint;
    out.uv = in.uv;
    out.world_pos = (u.model * vec4<f32>(local, 1.0)).xyz;
    out.tangent = vec4<f32>(safe_tangent((u.model * vec4<f32>(in.tangent.xyz, 0.0)).xyz), in.tangent.w);
    out.prev_clip = u.prev_mvp * vec4<f32>(prev_local, 1.0);
    return out;
}

struct DepthOnlyOutput {
    @builtin(position) @invariant clip_position: vec4<f32>,
};

// The opaque depth prepass's vertex stage: vs_main_scene's clip position, computed the same way
// (the main pass tests it for equality), and nothing else.
@vertex
fn vs_depth_scene(in: VertexInputScene) -> DepthOnlyOutput {
    var depth_out: DepthOnlyOutput;
    if (u.misc.y > 0.5) {
        var sk_world = u.model * vec4<f32>(in.position, 1.0);
        let weight_sum = in.weights.x + in.weights.y + in.weights.z + in.weights.w;
        if (weight_sum > 0.01) {
            let palette_index = vec4<u32>(in.joints + vec4<f32>(u.misc.x));
            sk_world = skin_matrix(palette_index, in.weights) * vec4<f32>(in.position, 1.0);
        }
        depth_out.clip_position = u.mvp * sk_world;
    } else {
        var local = in.position;
        if (u.misc.z > 0.0 && lighting.wind.z > 0.0) {
            var leaf = 0.0;
            if (material.metal_rough.w > 0.0) {
                leaf = 1.0;
            }
            local = foliage_wind_local(in.position, u.model, lighting.wind, u.misc.z, leaf);
        }
        depth_out.clip_position = u.mvp * vec4<f32>(local, 1.0);
    }
    return depth_out;
}

// ---------------------------------------------------------------------------------------------
// Shading building blocks

// Cotangent frame from screen-space derivatives. The sign of the screen-space area keeps the
// frame independent of the framebuffer's y direction. The bitangent is negated: texture rows run
// downwards while tangent-space normals have +y up.
// The interpolated vertex normal; when it is too short (zero or cancelled normals) or not finite,
// the face normal from the position derivatives turned toward the viewer, else +Y.
fn surface_normal(vertex_n: vec3<f32>, dp1: vec3<f32>, dp2: vec3<f32>, to_eye: vec3<f32>) -> vec3<f32> {
    if (finite3(vertex_n) && dot(vertex_n, vertex_n) > 1e-8) {
        return normalize(vertex_n);
    }
    let face = cross(dp1, dp2);
    if (finite3(face) && dot(face, face) > 1e-20) {
        let f = normalize(face);
        return select(f, -f, dot(f, to_eye) < 0.0);
    }
    return vec3<f32>(0.0, 1.0, 0.0);
}

fn compute_tbn(n: vec3<f32>, dp1: vec3<f32>, dp2: vec3<f32>, duv1: vec2<f32>, duv2: vec2<f32>) -> mat3x3<f32> {
    let dp2perp = cross(dp2, n);
    let dp1perp = cross(n, dp1);
    let orientation = select(1.0, -1.0, dot(dp1, dp2perp) < 0.0);
    let t = (dp2perp * duv1.x + dp1perp * duv2.x) * orientation;
    let b = (dp2perp * duv1.y + dp1perp * duv2.y) * orientation;
    let len2 = max(dot(t, t), dot(b, b));
    if (len2 <= 1e-30) {
        return mat3x3<f32>(vec3<f32>(0.0), vec3<f32>(0.0), n);
    }
    let inv = inverseSqrt(len2);
    return mat3x3<f32>(t * inv, -b * inv, n);
}

// 4 x 4 ordered-dither threshold in (0, 1).
fn bayer4(x: u32, y: u32) -> f32 {
    let v = x ^ y;
    let i = ((v & 1u) << 3u) | ((y & 1u) << 2u) | (v & 2u) | ((y & 2u) >> 1u);
    return (f32(i) + 0.5) / 16.0;
}

fn luma(c: vec3<f32>) -> f32 {
    return dot(c, vec3<f32>(0.2126, 0.7152, 0.0722));
}

fn weather_sky_light(env: vec3<f32>, cover: f32) -> vec3<f32> {
    let closed = smoothstep(0.45, 0.95, cover);
    return mix(env, vec3<f32>(0.96, 0.98, 1.04) * luma(env) * 0.8, closed);
}

// Texture coordinates of one of the five material textures (0 base, 1 normal, 2 metal-rough,
// 3 emissive, 4 occlusion) through its two affine rows.
fn material_uv(uv: vec2<f32>, index: u32) -> vec2<f32> {
    let row0 = material.uv_transforms[index * 2u].xyz;
    let row1 = material.uv_transforms[index * 2u + 1u].xyz;
    let p = vec3<f32>(uv, 1.0);
    return vec2<f32>(dot(row0, p), dot(row1, p));
}

// Implicit-LOD material samples. Through an anisotropic sampler some drivers return NaN when the
// UV footprint is a point (UVs that do not vary across the pixel quad); a point footprint reads
// the base level, so that is read instead.
fn texel_finite(c: vec4<f32>) -> bool {
    return all((bitcast<vec4<u32>>(c) & vec4<u32>(0x7f800000u)) != vec4<u32>(0x7f800000u));
}

fn material_sample_bias(t: texture_2d<f32>, s: sampler, uv: vec2<f32>, bias: f32) -> vec4<f32> {
    let c = textureSampleBias(t, s, uv, bias);
    if (texel_finite(c)) {
        return c;
    }
    return textureSampleLevel(t, s, uv, 0.0);
}

fn material_sample(t: texture_2d<f32>, s: sampler, uv: vec2<f32>) -> vec4<f32> {
    let c = textureSample(t, s, uv);
    if (texel_finite(c)) {
        return c;
    }
    return textureSampleLevel(t, s, uv, 0.0);
}

// The linear part only, for derivatives.
fn material_uv_delta(duv: vec2<f32>, index: u32) -> vec2<f32> {
    let row0 = material.uv_transforms[index * 2u].xy;
    let row1 = material.uv_transforms[index * 2u + 1u].xy;
    return vec2<f32>(dot(row0, duv), dot(row1, duv));
}

fn mask_texture_lod(uv: vec2<f32>, size: vec2<f32>, bias: f32) -> f32 {
    let dx = dpdx(uv) * size;
    let dy = dpdy(uv) * size;
    let rho2 = max(max(dot(dx, dx), dot(dy, dy)), 1.0);
    return max(0.5 * log2(rho2) + bias, 0.0);
}

// Threshold of the dither pattern anchored to the texels of the mip being read.
fn mask_coverage_threshold(uv: vec2<f32>, size: vec2<f32>, lod: f32) -> f32 {
    let phase_level = max(floor(lod), 1.0);
    let mip_size = max(floor(size * exp2(-phase_level)), vec2<f32>(1.0));
    let texel = floor(fract(uv) * mip_size);
    let t = vec2<u32>(texel);
    return bayer4(t.x % 4u, t.y % 4u);
}

fn mask_coverage_survives(authored_alpha: f32, cutoff: f32, coverage: f32, lod: f32, threshold: f32) -> bool {
    var authored = 0.0;
    if (authored_alpha >= cutoff) {
        authored = 1.0;
    }
    return mix(authored, coverage, smoothstep(0.5, 1.0, lod)) >= threshold;
}

// Alpha test of masked materials; `plain_alpha` is the biased base alpha times the vertex alpha.
fn mask_alpha_survives(uv: vec2<f32>, plain_alpha: f32, vertex_alpha: f32, cutoff: f32, size: vec2<f32>, mask_lod: f32) -> bool {
    if (material.emissive.w <= 0.5) {
        return plain_alpha >= cutoff;
    }
    if (mask_lod <= 0.5) {
        return textureSampleLevel(base_color_tex, base_color_samp, uv, 0.0).a * vertex_alpha >= cutoff;
    }
    let threshold = mask_coverage_threshold(uv, size, max(mask_lod, 1.0));
    if (mask_lod >= 1.0) {
        return textureSampleLevel(base_color_tex, base_color_samp, uv, mask_lod).a >= threshold;
    }
    let authored = textureSampleLevel(base_color_tex, base_color_samp, uv, 0.0).a * vertex_alpha;
    let coverage = textureSampleLevel(base_color_tex, base_color_samp, uv, 1.0).a;
    return mask_coverage_survives(authored, cutoff, coverage, mask_lod, threshold);
}

fn srgb_to_linear(c: vec3<f32>) -> vec3<f32> {
    let lo = c / 12.92;
    let hi = pow((c + 0.055) / 1.055, vec3<f32>(2.4));
    return select(hi, lo, c <= vec3<f32>(0.04045));
}

fn perceived_brightness(c: vec3<f32>) -> f32 {
    return sqrt(0.299 * c.r * c.r + 0.587 * c.g * c.g + 0.114 * c.b * c.b);
}

// Metallic from a diffuse and specular brightness (dielectric specular 0.04).
fn solve_metallic(diffuse: f32, specular: f32, one_minus_specular_strength: f32) -> f32 {
    if (specular < 0.04) {
        return 0.0;
    }
    let a = 0.04;
    let b = diffuse * one_minus_specular_strength / (1.0 - a) + specular - 2.0 * a;
    let c = a - specular;
    let disc = max(b * b - 4.0 * a * c, 0.0);
    return clamp((-b + sqrt(disc)) / (2.0 * a), 0.0, 1.0);
}

// Specular-glossiness colours to (base colour, metallic) for the screen-space outputs.
fn specular_glossiness_to_metallic(diffuse: vec3<f32>, specular: vec3<f32>) -> vec4<f32> {
    let eps = 1e-6;
    let one_minus = 1.0 - max(specular.r, max(specular.g, specular.b));
    let metallic = solve_metallic(perceived_brightness(diffuse), perceived_brightness(specular), one_minus);
    let from_diffuse = diffuse * one_minus / (1.0 - 0.04) / max(1.0 - metallic, eps);
    let from_specular = (specular - vec3<f32>(0.04 * (1.0 - metallic))) / max(metallic, eps);
    let base = clamp(mix(from_diffuse, from_specular, metallic * metallic), vec3<f32>(0.0), vec3<f32>(1.0));
    return vec4<f32>(base, metallic);
}

fn aces_tone(x: vec3<f32>) -> vec3<f32> {
    let a = 2.51;
    let b = 0.03;
    let c = 2.43;
    let d = 0.59;
    let e = 0.14;
    return clamp((x * (a * x + b)) / (x * (c * x + d) + e), vec3<f32>(0.0), vec3<f32>(1.0));
}

fn d_ggx(nh: f32, a2: f32) -> f32 {
    let k = nh * nh * (a2 - 1.0) + 1.0;
    return a2 / (PI * k * k);
}

fn v_smith_ggx_correlated(nv: f32, nl: f32, a2: f32) -> f32 {
    let gv = nl * sqrt(nv * nv * (1.0 - a2) + a2);
    let gl = nv * sqrt(nl * nl * (1.0 - a2) + a2);
    return 0.5 / max(gv + gl, 1e-5);
}

fn f_schlick(vh: f32, f0: vec3<f32>) -> vec3<f32> {
    return f0 + (vec3<f32>(1.0) - f0) * pow(1.0 - clamp(vh, 0.0, 1.0), 5.0);
}

// ---------------------------------------------------------------------------------------------
// Shadow filtering and cascade sampling

fn pcf_tent4(cascade: i32, uv: vec2<f32>, texel: vec2<f32>, depth_ref: f32) -> f32 {
    var sum = 0.0;
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + texel * vec2<f32>(-0.5, -0.5), cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + texel * vec2<f32>(0.5, -0.5), cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + texel * vec2<f32>(-0.5, 0.5), cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + texel * vec2<f32>(0.5, 0.5), cascade, depth_ref);
    return sum;
}

// Sixteen Poisson-disc taps, written out: a constant table indexed in a loop costs a private
// array per invocation.
fn pcf_poisson16(cascade: i32, uv: vec2<f32>, texel: vec2<f32>, depth_ref: f32) -> f32 {
    var sum = 0.0;
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + vec2<f32>(-0.94201624, -0.39906216) * texel, cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + vec2<f32>(0.94558609, -0.76890725) * texel, cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + vec2<f32>(-0.094184101, -0.92938870) * texel, cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + vec2<f32>(0.34495938, 0.29387760) * texel, cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + vec2<f32>(-0.91588581, 0.45771432) * texel, cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + vec2<f32>(-0.81544232, -0.87912464) * texel, cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + vec2<f32>(-0.38277543, 0.27676845) * texel, cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + vec2<f32>(0.97484398, 0.75648379) * texel, cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + vec2<f32>(0.44323325, -0.97511554) * texel, cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + vec2<f32>(0.53742981, -0.47373420) * texel, cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + vec2<f32>(-0.26496911, -0.41893023) * texel, cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + vec2<f32>(0.79197514, 0.19090188) * texel, cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + vec2<f32>(-0.24188840, 0.99706507) * texel, cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + vec2<f32>(-0.81409955, 0.91437590) * texel, cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + vec2<f32>(0.19984126, 0.78641367) * texel, cascade, depth_ref);
    sum = sum + textureSampleCompareLevel(shadow_tex, shadow_samp, uv + vec2<f32>(0.14383161, -0.14100790) * texel, cascade, depth_ref);
    return sum;
}

fn sample_cascade(cascade: i32, shadow_uv: vec2<f32>, depth_ref: f32) -> f32 {
    let size = vec2<f32>(textureDimensions(shadow_tex).xy);
    let texel = 1.0 / size;
    if (lighting.dir_light_count.w > 0.5) {
        return pcf_tent4(cascade, shadow_uv, texel, depth_ref) * 0.25;
    }
    // The Poisson taps lie within a texel of the centre, so their bilinear footprints touch only
    // the 4 x 4 texels from `corner`: when those all pass or all fail, so does every tap.
    let corner = floor(shadow_uv * size - 1.5);
    let near = (corner + 1.0) * texel;
    let far = (corner + 3.0) * texel;
    let passed = textureGatherCompare(shadow_tex, shadow_samp, near, cascade, depth_ref)
        + textureGatherCompare(shadow_tex, shadow_samp, vec2<f32>(far.x, near.y), cascade, depth_ref)
        + textureGatherCompare(shadow_tex, shadow_samp, vec2<f32>(near.x, far.y), cascade, depth_ref)
        + textureGatherCompare(shadow_tex, shadow_samp, far, cascade, depth_ref);
    let count = dot(passed, vec4<f32>(1.0));
    if (count < 0.5 || count > 15.5) {
        return count / 16.0;
    }
    return pcf_poisson16(cascade, shadow_uv, texel, depth_ref) / 16.0;
}

fn cascade_split(c: i32) -> f32 {
    let s = lighting.shadow_cascade_splits;
    if (c == 0) {
        return s.x;
    }
    if (c == 1) {
        return s.y;
    }
    return s.z;
}

fn cascade_covers(c: i32, world_pos: vec3<f32>) -> bool {
    let clip = lighting.shadow_cascade_vps[c] * vec4<f32>(world_pos, 1.0);
    let ndc = clip.xyz / clip.w;
    return all(abs(ndc.xy) <= vec2<f32>(1.0)) && ndc.z >= 0.0 && ndc.z <= 1.0;
}

fn sample_shadow(world_pos: vec3<f32>, geo_n: vec3<f32>, frag_xy: vec2<f32>) -> f32 {
    if (lighting.dir_light_count.y < 0.5) {
        return 1.0;
    }
    let view_depth = -(lighting.shadow_view_matrix * vec4<f32>(world_pos, 1.0)).z;
    var cascade = 2;
    if (view_depth < lighting.shadow_cascade_splits.x) {
        cascade = 0;
    } else if (view_depth < lighting.shadow_cascade_splits.y) {
        cascade = 1;
    }
    var fit_radius = cascade_split(cascade);
    if (cascade < 2) {
        let split = cascade_split(cascade);
        let band = split * 0.1;
        let to_split = split - view_depth;
        if (band > 0.0 && to_split < band) {
            let blend = clamp(1.0 - to_split / band, 0.0, 1.0);
            fit_radius = mix(split, cascade_split(cascade + 1), blend);
            let fx = u32(max(frag_xy.x, 0.0)) % 4u;
            let fy = u32(max(frag_xy.y, 0.0)) % 4u;
            if (bayer4(fx, fy) > to_split / band && cascade_covers(cascade + 1, world_pos)) {
                cascade = cascade + 1;
            }
        }
    }
    let map_size = f32(textureDimensions(shadow_tex).x);
    for (var attempt = 0; attempt < 3; attempt = attempt + 1) {
        if (cascade > 2) {
            return 1.0;
        }
        let texel_world = 2.0 * fit_radius / map_size;
        let recv_pos = world_pos + geo_n * (1.5 * texel_world);
        let m = lighting.shadow_cascade_vps[cascade];
        let clip = m * vec4<f32>(recv_pos, 1.0);
        let ndc = clip.xyz / clip.w;
        if (any(abs(ndc.xy) > vec2<f32>(1.0)) || ndc.z < 0.0 || ndc.z > 1.0) {
            cascade = cascade + 1;
            if (cascade <= 2) {
                fit_radius = cascade_split(cascade);
            }
            continue;
        }
        let shadow_uv = vec2<f32>(ndc.x * 0.5 + 0.5, 1.0 - (ndc.y * 0.5 + 0.5));
        let depth_ref = ndc.z - texel_world * length(m[2].xyz);
        return sample_cascade(cascade, shadow_uv, depth_ref);
    }
    return 1.0;
}

// ---------------------------------------------------------------------------------------------
// Direct lighting

// GGX specular with a given F0 and a Lambert diffuse colour.
fn shade_pbr_f0(n: vec3<f32>, v: vec3<f32>, l: vec3<f32>, color: vec3<f32>, intensity: f32, diffuse_color: vec3<f32>, f0: vec3<f32>, roughness: f32) -> vec3<f32> {
    let nl = dot(n, l);
    if (nl <= 0.0 || intensity <= 0.0) {
        return vec3<f32>(0.0);
    }
    let nv = max(dot(n, v), 1e-4);
    let hv = l + v;
    if (dot(hv, hv) <= 1e-12) {
        return (vec3<f32>(1.0) - f0) * diffuse_color / PI * color * intensity * nl;
    }
    let h = normalize(hv);
    let nh = max(dot(n, h), 0.0);
    let vh = max(dot(v, h), 0.0);
    let alpha = max(roughness * roughness, 0.001);
    let a2 = alpha * alpha;
    let d = d_ggx(nh, a2);
    let vis = v_smith_ggx_correlated(nv, nl, a2);
    let f = f_schlick(vh, f0);
    var specular = d * vis * f;
    specular = specular * (1.0 / (1.0 + luma(specular) / 4.0));
    let diffuse = (vec3<f32>(1.0) - f) * diffuse_color / PI;
    return (diffuse + specular) * color * intensity * nl;
}

// Metallic-roughness form.
fn shade_pbr(n: vec3<f32>, v: vec3<f32>, l: vec3<f32>, color: vec3<f32>, intensity: f32, base_color: vec3<f32>, metallic: f32, roughness: f32) -> vec3<f32> {
    let nl = dot(n, l);
    if (nl <= 0.0 || intensity <= 0.0) {
        return vec3<f32>(0.0);
    }
    let nv = max(dot(n, v), 1e-4);
    let hv = l + v;
    if (dot(hv, hv) <= 1e-12) {
        return (vec3<f32>(1.0) - mix(vec3<f32>(0.04), base_color, metallic)) * (1.0 - metallic) * base_color / PI * color * intensity * nl;
    }
    let h = normalize(hv);
    let nh = max(dot(n, h), 0.0);
    let vh = max(dot(v, h), 0.0);
    let alpha = max(roughness * roughness, 0.001);
    let a2 = alpha * alpha;
    let f0 = mix(vec3<f32>(0.04), base_color, metallic);
    let f = f_schlick(vh, f0);
    let d_term = d_ggx(nh, a2);
    let vis_term = v_smith_ggx_correlated(nv, nl, a2);
    var specular = d_term * vis_term * f;
    specular = specular * (1.0 / (1.0 + luma(specular) / 4.0));
    let kd = (vec3<f32>(1.0) - f) * (1.0 - metallic);
    let diffuse = kd * base_color / PI;
    return (diffuse + specular) * color * intensity * nl;
}

struct SceneOut {
    @location(0) color: vec4<f32>,
    @location(1) material: vec2<f32>,
    @location(2) velocity: vec2<f32>,
    @location(3) albedo: vec4<f32>,
};

// Shading normal of two-sided materials: cut-outs face the camera, blended ones flip on back faces.
fn two_sided_normal(n: vec3<f32>, view_dir: vec3<f32>, cutoff: f32, front_facing: bool) -> vec3<f32> {
    if (cutoff > 0.0 && dot(n, view_dir) < 0.0) {
        return -n;
    }
    if (cutoff < 0.0 && !front_facing) {
        return -n;
    }
    return n;
}

// Alpha output: the vertex alpha when opaque, 1 for masks, the base alpha when blended.
fn scene_alpha(vertex_alpha: f32, base_alpha: f32, cutoff: f32) -> f32 {
    if (cutoff > 0.0) {
        return 1.0;
    }
    if (cutoff < 0.0) {
        return base_alpha;
    }
    return vertex_alpha;
}

// Screen motion since the previous frame; none when either position is unusable.
fn scene_velocity(curr_clip: vec4<f32>, prev_clip: vec4<f32>) -> vec2<f32> {
    let velocity = (curr_clip.xy / curr_clip.w - prev_clip.xy / prev_clip.w) * 0.5;
    if (!finite3(vec3<f32>(velocity, 0.0))) {
        return vec2<f32>(0.0);
    }
    return velocity;
}

// Sun on a cut-out (foliage) card: wrap lighting plus the light seen through the leaf.
fn foliage_sun(n: vec3<f32>, v: vec3<f32>, l: vec3<f32>, base_color: vec3<f32>, light: vec3<f32>) -> vec3<f32> {
    let wrap = clamp((dot(n, l) + 0.45) / (1.45 * 1.45), 0.0, 1.0);
    let back = pow(max(dot(v, -l), 0.0), 3.0) * 0.85;
    return base_color * light * (wrap / PI + back);
}

// Cards seen edge on are thinned out with a per-pixel noise threshold.
fn cutout_edge_on(world_pos: vec3<f32>, frag_xy: vec2<f32>) -> bool {
    let g = cross(dpdx(world_pos), dpdy(world_pos));
    let hi = lighting.frame_misc.z;
    if (hi <= 0.0 || dot(g, g) <= 1e-30) {
        return false;
    }
    let view_dir = normalize(lighting.camera_pos.xyz - world_pos);
    let facing = abs(dot(normalize(g), view_dir));
    let noise = fract(52.9829189 * fract(dot(floor(frag_xy), vec2<f32>(0.06711056, 0.00583715))));
    return facing < mix(lighting.frame_misc.y, hi, noise);
}

// ---------------------------------------------------------------------------------------------
// Depth prepass entries

@fragment
fn fs_depth_prepass_opaque() {
}

@fragment
fn fs_depth_prepass(in: VertexOutputScene) {
    let cutoff = material.metal_rough.w;
    let lod_bias = lighting.shadow_cascade_splits.w;
    let base_uv = material_uv(in.uv, 0u);
    let base_size = vec2<f32>(textureDimensions(base_color_tex));
    let mask_lod = mask_texture_lod(base_uv, base_size, lod_bias);
    let prepass_alpha = material_sample_bias(base_color_tex, base_color_samp, base_uv, lod_bias).a * in.color.a;
    if (cutoff > 0.0) {
        if (!mask_alpha_survives(base_uv, prepass_alpha, in.color.a, cutoff, base_size, mask_lod)) {
            discard;
        }
        if (cutout_edge_on(in.world_pos, in.clip_position.xy)) {
            discard;
        }
    }
}

fn shade_main_scene(in: VertexOutputScene, front_facing: bool) -> SceneOut {
    let lod_bias = lighting.shadow_cascade_splits.w;
    let cover = lighting.weather.x;
    let cutoff = material.metal_rough.w;
    let base_uv = material_uv(in.uv, 0u);
    let normal_uv = material_uv(in.uv, 1u);
    let mr_uv = material_uv(in.uv, 2u);
    let em_uv = material_uv(in.uv, 3u);
    let occ_uv = material_uv(in.uv, 4u);
    let tbn_dp1 = dpdx(in.world_pos);
    let tbn_dp2 = dpdy(in.world_pos);
    let geometric_n = surface_normal(in.normal, tbn_dp1, tbn_dp2, lighting.camera_pos.xyz - in.world_pos);
    let geometric_dn_x = dpdx(geometric_n);
    let geometric_dn_y = dpdy(geometric_n);
    let tbn_duv1 = dpdx(normal_uv);
    let tbn_duv2 = dpdy(normal_uv);
    let base_size = vec2<f32>(textureDimensions(base_color_tex));
    let mask_lod = mask_texture_lod(base_uv, base_size, lod_bias);

    // Normal map.
    let nm_sample4 = material_sample_bias(normal_tex, normal_samp, normal_uv, 0.25 + lod_bias);
    var nm = (nm_sample4.rgb * 2.0 - vec3<f32>(1.0)) * vec3<f32>(material.uv_transforms[2].w, material.uv_transforms[3].w, 1.0);
    let nm_r2 = clamp(dot(nm, nm), 0.01, 1.0);
    nm = nm / sqrt(nm_r2);
    let nm_variance = nm_sample4.a;
    var n = geometric_n;
    let tlen2 = dot(in.tangent.xyz, in.tangent.xyz);
    let t_across = in.tangent.xyz - geometric_n * dot(geometric_n, in.tangent.xyz);
    if (tlen2 > 0.0001 && dot(t_across, t_across) > 1e-8) {
        let t = normalize(t_across);
        let b = cross(geometric_n, t) * in.tangent.w;
        n = normalize(t * nm.x + b * nm.y + geometric_n * nm.z);
    } else {
        let tbn = compute_tbn(geometric_n, tbn_dp1, tbn_dp2, tbn_duv1, tbn_duv2);
        n = normalize(tbn * nm);
    }

    // Base colour.
    let base_tex = material_sample_bias(base_color_tex, base_color_samp, base_uv, lod_bias);
    var base_color = srgb_to_linear(base_tex.rgb) * in.color.rgb;
    let base_alpha = base_tex.a * in.color.a;

    //PREPASS_STRIP_BEGIN
    if (cutoff > 0.0) {
        if (!mask_alpha_survives(base_uv, base_alpha, in.color.a, cutoff, base_size, mask_lod)) {
            discard;
        }
        if (cutout_edge_on(in.world_pos, in.clip_position.xy)) {
            discard;
        }
    }
    //PREPASS_STRIP_END

    // Two-sided shading.
    let view_dir = normalize(lighting.camera_pos.xyz - in.world_pos);
    n = two_sided_normal(n, view_dir, cutoff, front_facing);

    // Workflow.
    let workflow = material.metal_rough.z;
    let spec_gloss = workflow > 1.5;
    let mr_sample = material_sample(mr_tex, mr_samp, mr_uv);
    var metallic = clamp(material.metal_rough.x, 0.0, 1.0);
    var roughness = clamp(material.metal_rough.y, 0.045, 1.0);
    var authored_f0 = vec3<f32>(0.04);
    var albedo_out = base_color;
    if (workflow >= 0.5 && !spec_gloss) {
        roughness = clamp(mr_sample.g * material.metal_rough.y, 0.045, 1.0);
        metallic = clamp(mr_sample.b * material.metal_rough.x, 0.0, 1.0);
    }
    var roughness_floor = 0.15;
    if (spec_gloss) {
        authored_f0 = srgb_to_linear(mr_sample.rgb) * material.spec_gloss.rgb;
        let converted = specular_glossiness_to_metallic(base_color, authored_f0);
        albedo_out = converted.rgb;
        metallic = converted.w;
        roughness = clamp(1.0 - mr_sample.a * material.spec_gloss.a, 0.045, 1.0);
        roughness_floor = 0.045;
    }
    roughness = max(roughness, roughness_floor * (1.0 - metallic));

    // Wet surfaces darken and get smoother.
    let wetness = clamp(lighting.weather.y, 0.0, 1.0);
    if (wetness > 0.0) {
        let exposure = mix(0.35, 1.0, clamp(n.y * 0.5 + 0.5, 0.0, 1.0));
        let wet = wetness * exposure;
        let porosity = clamp((roughness - 0.25) / 0.5, 0.0, 1.0) * (1.0 - metallic);
        let darken = mix(1.0, 0.58, wet * porosity);
        base_color = base_color * darken;
        albedo_out = albedo_out * darken;
        roughness = mix(roughness, min(roughness, 0.10), wet * 0.85);
    }

    // Lighting inputs.
    var light_diffuse = base_color * (1.0 - metallic);
    var light_f0 = mix(vec3<f32>(0.04), base_color, metallic);
    var diffuse_metal_factor = 1.0 - metallic;
    if (spec_gloss) {
        light_diffuse = base_color;
        light_f0 = authored_f0;
        diffuse_metal_factor = 1.0;
    }

    // Specular antialiasing from normal shortening, baked variance and curvature.
    let curvature = min(2.0 * (dot(geometric_dn_x, geometric_dn_x) + dot(geometric_dn_y, geometric_dn_y)), 0.9);
    let variance_term = nm_variance / max(1.0 - nm_variance, 0.001);
    let aa_alpha2 = min(roughness * roughness + (1.0 - nm_r2) / nm_r2 + variance_term + curvature, 1.0);
    roughness = sqrt(aa_alpha2);

    let em_tex_sample = material_sample_bias(em_tex, em_samp, em_uv, 0.0);
    let emissive = srgb_to_linear(em_tex_sample.rgb) * material.emissive.rgb;
    let occ_sample = material_sample(occ_tex, occ_samp, occ_uv);
    let occlusion = mix(1.0, occ_sample.r, material.uv_transforms[8].w);

    // --- PBR direct lighting ---
    let v = normalize(lighting.camera_pos.xyz - in.world_pos);
    var lit = lighting.ambient.rgb * lighting.ambient.a * base_color;
    // A sun without a usable direction adds no term and casts no shadow.
    let sun_l = light_direction(lighting.light_dir.xyz);
    let sun_on = dot(sun_l, sun_l) > 0.5;
    let sun_intensity = lighting.light_dir.w;
    let sun_color = lighting.light_color.rgb;
    var shadow = 1.0;
    var direct_shadow = 1.0;
    if (sun_on) {
        shadow = sample_shadow(in.world_pos, geometric_n, in.clip_position.xy);
        direct_shadow = mix(0.03, 1.0, shadow) * cloud_shadow_at_weather(in.world_pos, sun_l, lighting.wind, lighting.cloud, cover);
        if (cutoff > 0.0) {
            lit += foliage_sun(n, v, sun_l, base_color, sun_color * sun_intensity) * direct_shadow;
        } else {
            lit += shade_pbr_f0(n, v, sun_l, sun_color, sun_intensity, light_diffuse, light_f0, roughness) * direct_shadow;
        }
    }

    let dir_count = min(u32(lighting.dir_light_count.x), 8u);
    for (var d = 0u; d < dir_count; d = d + 1u) {
        let dl = lighting.dir_lights[d];
        let dl_l = light_direction(dl.direction.xyz);
        if (dot(dl_l, dl_l) > 0.5) {
            lit += shade_pbr_f0(n, v, dl_l, dl.color.rgb, dl.direction.w, light_diffuse, light_f0, roughness);
        }
    }

    // BEGIN-POINT-LIGHT-LOOP
    let point_count = min(u32(lighting.point_light_count.x), 256u);
    for (var i = 0u; i < point_count; i = i + 1u) {
        let pl = lighting.point_lights[i];
        let to_light = pl.position.xyz - in.world_pos;
        let dist = length(to_light);
        if (dist > 0.0 && dist < pl.position.w) {
            let falloff = 1.0 - dist / pl.position.w;
            let atten2 = falloff * falloff;
            lit += shade_pbr_f0(n, v, to_light / dist, pl.color.rgb, pl.color.w * atten2, light_diffuse, light_f0, roughness);
        }
    }
    // END-POINT-LIGHT-LOOP

    //IBL_STRIP_BEGIN
    let ibl_f0 = light_f0;
    let nv_ibl = clamp(dot(n, v), 0.0, 1.0);
    let irradiance = weather_sky_light(env_diffuse_sample(n) * lighting.camera_pos.w, cover);
    let f_ibl = ibl_f0 + (max(vec3<f32>(1.0 - roughness), ibl_f0) - ibl_f0) * pow(1.0 - nv_ibl, 5.0);
    let kd = (vec3<f32>(1.0) - f_ibl) * diffuse_metal_factor;
    let ibl_diffuse = irradiance * base_color * kd * occlusion;
    let r = reflect(-v, n);
    let env_levels = f32(textureNumLevels(env_tex));
    let prefiltered_env = weather_sky_light(env_sample_lod(r, roughness * (env_levels - 1.0)), cover);
    let brdf = textureSampleLevel(brdf_lut_tex, brdf_lut_samp, vec2<f32>(nv_ibl, roughness), 0.0).rg;
    let single_spec = ibl_f0 * brdf.x + vec3<f32>(brdf.y);
    let e_ss = brdf.x + brdf.y;
    let f_avg = ibl_f0 + (vec3<f32>(1.0) - ibl_f0) / 21.0;
    let ms_contribution = f_avg * e_ss / (vec3<f32>(1.0) - f_avg * (1.0 - e_ss)) * (1.0 - e_ss);
    // Without occlusion the power is at least 1 and the term clamps to 1.
    var spec_occlusion = 1.0;
    if (occlusion < 1.0) {
        spec_occlusion = clamp(pow(nv_ibl + occlusion, exp2(-16.0 * roughness - 1.0)) - 1.0 + occlusion, 0.0, 1.0);
    }
    let ibl_spec_raw = prefiltered_env * (single_spec + ms_contribution);
    let ibl_cap = 1.0 / (1.0 + luma(ibl_spec_raw) / 4.0);
    let ssr_ownership = clamp(lighting.dir_light_count.z * (1.0 - smoothstep(0.45, 0.70, roughness)), 0.0, 1.0);
    var cutout_share = 1.0;
    if (cutoff > 0.0) {
        cutout_share = 1.0 - lighting.frame_misc.w;
    }
    let ibl_spec = ibl_spec_raw * spec_occlusion * ibl_cap * (1.0 - ssr_ownership) * cutout_share;
    //IBL_STRIP_END

    let indirect_shadow = mix(0.35, 1.0, shadow);
    let hdr_raw = lit + (ibl_diffuse + ibl_spec) * indirect_shadow + emissive;
    // NaN lanes become 0 and the rest is held to [0, largest half float], so the luma cap never
    // divides infinity by infinity and the target only ever holds finite values.
    let nan_lanes = (bitcast<vec3<u32>>(hdr_raw) & vec3<u32>(0x7fffffffu)) > vec3<u32>(0x7f800000u);
    var hdr = clamp(select(hdr_raw, vec3<f32>(0.0), nan_lanes), vec3<f32>(0.0), vec3<f32>(65504.0));
    let hdr_luma = luma(hdr);
    if (hdr_luma > 50.0) {
        hdr = hdr * (50.0 / hdr_luma);
    }

    var result: SceneOut;
    result.color = vec4<f32>(hdr, scene_alpha(in.color.a, base_alpha, cutoff));
    result.material = vec2<f32>(metallic, roughness);
    result.velocity = scene_velocity(in.curr_clip, in.prev_clip);
    result.albedo = vec4<f32>(albedo_out, 1.0 - direct_shadow);
    return result;
}

@fragment
fn fs_main_scene(in: VertexOutputScene, @builtin(front_facing) front_facing: bool) -> SceneOut {
    return shade_main_scene(in, front_facing);
}

@fragment
fn fs_transparent_scene(in: VertexOutputScene, @builtin(front_facing) front_facing: bool) -> @location(0) vec4<f32> {
    return shade_main_scene(in, front_facing).color;
}
