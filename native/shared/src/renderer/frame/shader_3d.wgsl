struct Uniforms3D {
    mvp: mat4x4<f32>,
    model: mat4x4<f32>,
    prev_mvp: mat4x4<f32>,
    model_tint: vec4<f32>,
    misc: vec4<f32>,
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
};

struct JointMatrices {
    m: array<mat4x4<f32>, 1024>,
};

@group(0) @binding(0) var<uniform> u: Uniforms3D;
@group(1) @binding(0) var<uniform> lighting: Lighting;
@group(2) @binding(0) var tex3d: texture_2d<f32>;
@group(2) @binding(1) var tex3d_sampler: sampler;
@group(3) @binding(0) var<uniform> joints: JointMatrices;
@group(3) @binding(1) var<uniform> joints_prev: JointMatrices;

struct VertexIn {
    @location(0) position: vec3<f32>,
    @location(1) normal: vec3<f32>,
    @location(2) color: vec4<f32>,
    @location(3) uv: vec2<f32>,
    @location(4) joints: vec4<f32>,
    @location(5) weights: vec4<f32>,
    @location(6) previous_position: vec4<f32>,
};

struct VertexOut {
    @builtin(position) clip: vec4<f32>,
    @location(0) normal: vec3<f32>,
    @location(1) world_pos: vec3<f32>,
    @location(2) color: vec4<f32>,
    @location(3) uv: vec2<f32>,
    @location(4) curr_clip: vec4<f32>,
    @location(5) prev_clip: vec4<f32>,
};

struct FragmentOut {
    @location(0) color: vec4<f32>,
    @location(1) material: vec2<f32>,
    @location(2) velocity: vec2<f32>,
    @location(3) albedo: vec4<f32>,
};

@vertex
fn vs_main_3d(v: VertexIn) -> VertexOut {
    var position = vec4<f32>(v.position, 1.0);
    var normal = vec4<f32>(v.normal, 0.0);
    var previous = position;
    let total = v.weights.x + v.weights.y + v.weights.z + v.weights.w;
    if (total > 0.01) {
        var p = vec4<f32>(0.0);
        var n = vec4<f32>(0.0);
        var q = vec4<f32>(0.0);
        for (var i = 0u; i < 4u; i = i + 1u) {
            let j = u32(v.joints[i]);
            let w = v.weights[i];
            p = p + joints.m[j] * position * w;
            n = n + joints.m[j] * normal * w;
            q = q + joints_prev.m[j] * position * w;
        }
        position = p;
        normal = n;
        previous = q;
    } else if (v.previous_position.w > 1.5) {
        previous = vec4<f32>(v.previous_position.xyz, 1.0);
    }
    var out: VertexOut;
    out.clip = u.mvp * position;
    out.curr_clip = out.clip;
    out.prev_clip = u.prev_mvp * previous;
    out.normal = normalize((u.model * normal).xyz);
    out.world_pos = (u.model * position).xyz;
    out.color = v.color * u.model_tint;
    out.uv = v.uv;
    return out;
}

@fragment
fn fs_main_3d(in: VertexOut) -> FragmentOut {
    let n = normalize(in.normal);
    var lit = lighting.ambient.rgb * lighting.ambient.a
        + lighting.light_color.rgb * lighting.light_dir.w * max(dot(n, normalize(lighting.light_dir.xyz)), 0.0);
    let dir_count = u32(lighting.dir_light_count.x);
    for (var i = 0u; i < min(dir_count, 8u); i = i + 1u) {
        let d = lighting.dir_lights[i];
        lit = lit + d.color.rgb * d.direction.w * max(dot(n, normalize(d.direction.xyz)), 0.0);
    }
    let point_count = u32(lighting.point_light_count.x);
    for (var i = 0u; i < min(point_count, 256u); i = i + 1u) {
        let pl = lighting.point_lights[i];
        let to_light = pl.position.xyz - in.world_pos;
        let d = length(to_light);
        if (d < pl.position.w) {
            let falloff = 1.0 - d / pl.position.w;
            let atten2 = falloff * falloff;
            let diff = max(dot(n, to_light / max(d, 1e-6)), 0.0);
            lit = lit + pl.color.rgb * pl.color.w * diff * atten2;
        }
    }
    let texel = textureSample(tex3d, tex3d_sampler, in.uv);
    var out: FragmentOut;
    out.color = vec4<f32>(texel.rgb * in.color.rgb * lit, in.color.a);
    out.material = vec2<f32>(0.0, 1.0);
    out.velocity = (in.curr_clip.xy / in.curr_clip.w - in.prev_clip.xy / in.prev_clip.w) * 0.5;
    out.albedo = vec4<f32>(0.0);
    return out;
}
