// Alder material ABI-VERSION 3: bind groups, uniform blocks, vertex input, fragment outputs.

struct PerFrame {
    time: f32,
    delta_time: f32,
    frame_index: u32,
    _pad0: u32,
    screen_resolution: vec2<f32>,
    render_resolution: vec2<f32>,
    taa_jitter: vec2<f32>,
    weather: vec2<f32>,
    wind: vec4<f32>,
    cloud: vec4<f32>,
};

struct DirLight {
    direction: vec4<f32>,
    color: vec4<f32>,
};

struct PointLight {
    position: vec4<f32>,
    color: vec4<f32>,
};

struct PerView {
    view: mat4x4<f32>,
    proj: mat4x4<f32>,
    view_proj: mat4x4<f32>,
    prev_view_proj: mat4x4<f32>,
    inv_proj: mat4x4<f32>,
    camera_pos: vec4<f32>,
    camera_dir: vec4<f32>,
    ambient: vec4<f32>,
    fog: vec4<f32>,
    sun_dir: vec4<f32>,
    sun_color: vec4<f32>,
    dir_light_count: vec4<f32>,
    dir_lights: array<DirLight, 8>,
    point_light_count: vec4<f32>,
    point_lights: array<PointLight, 256>,
    shadow_splits: vec4<f32>,
    shadow_view: mat4x4<f32>,
    shadow_cascades: array<mat4x4<f32>, 3>,
};

const ALDER_BOUND_MATERIAL_RECORD_VERSION: u32 = 1u;

struct MaterialFactors {
    metal_rough: vec4<f32>,
    emissive: vec4<f32>,
    base_color: vec4<f32>,
    shading_model: vec4<f32>,
    foliage_params: vec4<f32>,
};

struct UserParams {
    words: array<vec4<f32>, 16>,
};

struct PerDraw {
    mvp: mat4x4<f32>,
    model: mat4x4<f32>,
    prev_mvp: mat4x4<f32>,
    model_tint: vec4<f32>,
    skin_info: vec4<u32>,
};

struct JointMatrices {
    mats: array<mat4x4<f32>, 1024>,
};

// Group 0: per frame.
@group(0) @binding(0) var<uniform> frame: PerFrame;

// Group 1: per view.
@group(1) @binding(0) var<uniform> view: PerView;
@group(1) @binding(1) var env_tex: texture_2d<f32>;
@group(1) @binding(2) var env_samp: sampler;
@group(1) @binding(3) var env_diffuse_tex: texture_2d<f32>;
@group(1) @binding(4) var brdf_lut_tex: texture_2d<f32>;
@group(1) @binding(5) var brdf_lut_samp: sampler;
@group(1) @binding(6) var shadow_tex_0: texture_depth_2d;
@group(1) @binding(7) var shadow_tex_1: texture_depth_2d;
@group(1) @binding(8) var shadow_tex_2: texture_depth_2d;
@group(1) @binding(9) var shadow_samp: sampler_comparison;

// Group 2: per material; engine defaults stand in for anything the material does not bind.
@group(2) @binding(0) var base_color_tex: texture_2d<f32>;
@group(2) @binding(1) var base_color_samp: sampler;
@group(2) @binding(2) var normal_tex: texture_2d<f32>;
@group(2) @binding(3) var normal_samp: sampler;
@group(2) @binding(4) var mr_tex: texture_2d<f32>;
@group(2) @binding(5) var mr_samp: sampler;
@group(2) @binding(6) var em_tex: texture_2d<f32>;
@group(2) @binding(7) var em_samp: sampler;
@group(2) @binding(8) var occ_tex: texture_2d<f32>;
@group(2) @binding(9) var occ_samp: sampler;
@group(2) @binding(10) var<uniform> material: MaterialFactors;
@group(2) @binding(11) var<uniform> user_params: UserParams;
@group(2) @binding(12) var planar_reflection_tex: texture_2d<f32>;
@group(2) @binding(13) var planar_reflection_samp: sampler;
@group(2) @binding(14) var albedo_array: texture_2d_array<f32>;
@group(2) @binding(15) var normal_array: texture_2d_array<f32>;
@group(2) @binding(16) var mr_array: texture_2d_array<f32>;
@group(2) @binding(17) var albedo_array_samp: sampler;

// Group 3: per draw.
@group(3) @binding(0) var<uniform> draw: PerDraw;
@group(3) @binding(1) var<uniform> joints: JointMatrices;

// Group 4 (materials that read the scene only): scene colour and depth, impulses, motion.
@group(4) @binding(0) var scene_color_tex: texture_2d<f32>;
@group(4) @binding(1) var scene_color_samp: sampler;
@group(4) @binding(2) var scene_depth_tex: texture_depth_2d;
@group(4) @binding(3) var scene_depth_samp: sampler;
@group(4) @binding(4) var impulse_tex: texture_2d<f32>;
@group(4) @binding(5) var impulse_samp: sampler;
@group(4) @binding(6) var motion_vectors: texture_2d<f32>;

struct VertexInput {
    @location(0) position: vec3<f32>,
    @location(1) normal: vec3<f32>,
    @location(2) color: vec4<f32>,
    @location(3) uv: vec2<f32>,
    @location(4) joints: vec4<f32>,
    @location(5) weights: vec4<f32>,
    @location(6) tangent: vec4<f32>,
};

struct InstanceInput {
    @location(7) instance_pos: vec3<f32>,
    @location(8) instance_rot_y: f32,
    @location(9) instance_scale: f32,
    @location(10) instance_tint: vec4<f32>,
    @location(11) instance_extra: vec3<f32>,
};

struct OpaqueOut {
    @location(0) hdr: vec4<f32>,
    @location(1) material: vec2<f32>,
    @location(2) velocity: vec2<f32>,
    @location(3) albedo: vec4<f32>,
};

struct TranslucentOut {
    @location(0) hdr: vec4<f32>,
};

struct ReactiveTranslucentOut {
    @location(0) hdr: vec4<f32>,
    @location(1) reactive: f32,
};

fn alder_bound_material_record_version() -> u32 {
    return bitcast<u32>(material.foliage_params.z);
}

fn alder_bound_material_lobe_mask() -> u32 {
    return bitcast<u32>(material.foliage_params.w);
}

fn abi_motion_vector(current_clip: vec4<f32>, previous_clip: vec4<f32>) -> vec2<f32> {
    let cur = current_clip.xy / current_clip.w;
    let prev = previous_clip.xy / previous_clip.w;
    return (cur - prev) * 0.5;
}

fn compute_motion_vector(current_clip: vec4<f32>, previous_clip: vec4<f32>) -> vec2<f32> {
    return abi_motion_vector(current_clip, previous_clip);
}

fn world_position_from_skinned(local_pos: vec3<f32>, v: VertexInput, include_non_skinned: bool) -> vec3<f32> {
    let weight_sum = v.weights.x + v.weights.y + v.weights.z + v.weights.w;
    if (weight_sum > 0.01) {
        let base = draw.skin_info.x;
        let p = vec4<f32>(local_pos, 1.0);
        var acc = joints.mats[base + u32(v.joints.x)] * p * v.weights.x;
        acc = acc + joints.mats[base + u32(v.joints.y)] * p * v.weights.y;
        acc = acc + joints.mats[base + u32(v.joints.z)] * p * v.weights.z;
        acc = acc + joints.mats[base + u32(v.joints.w)] * p * v.weights.w;
        return acc.xyz;
    }
    if (include_non_skinned) {
        return (draw.model * vec4<f32>(local_pos, 1.0)).xyz;
    }
    return local_pos;
}

fn linearize_depth(z: f32) -> f32 {
    let a = view.proj[2][2];
    let b = view.proj[3][2];
    return -b / (2.0 * z - 1.0 + a);
}
