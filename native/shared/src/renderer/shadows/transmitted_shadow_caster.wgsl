// Transmissive shadow casters: per texel of a cascade, the transmittance of the caster nearest
// to the sun (colour target) and its depth. Fragments behind the opaque cascade are dropped, so
// glass inside an opaque shadow tints nothing.

struct DrawUniforms {
    light_vp: mat4x4<f32>,
    model: mat4x4<f32>,
    tint: vec4<f32>,
    misc: vec4<f32>,
};

struct MaterialFactors {
    metal_rough: vec4<f32>,
    emissive: vec4<f32>,
    spec_gloss: vec4<f32>,
    uv_transforms: array<vec4<f32>, 10>,
};

struct TransmissionFactors {
    transmission: vec4<f32>,
    attenuation: vec4<f32>,
    transmission_uv: vec4<f32>,
    transmission_rotation: vec4<f32>,
    thickness_uv: vec4<f32>,
    thickness_rotation: vec4<f32>,
};

struct JointMatrices {
    matrices: array<mat4x4<f32>, 1024>,
};

@group(0) @binding(0) var<uniform> u: DrawUniforms;
@group(1) @binding(0) var base_color_tex: texture_2d<f32>;
@group(1) @binding(1) var base_color_samp: sampler;
@group(1) @binding(4) var mr_tex: texture_2d<f32>;
@group(1) @binding(5) var mr_samp: sampler;
@group(1) @binding(8) var<uniform> material: MaterialFactors;
@group(1) @binding(11) var transmission_tex: texture_2d<f32>;
@group(1) @binding(12) var transmission_samp: sampler;
@group(1) @binding(13) var thickness_tex: texture_2d<f32>;
@group(1) @binding(14) var thickness_samp: sampler;
@group(1) @binding(15) var<uniform> physical: TransmissionFactors;
@group(2) @binding(0) var opaque_depth: texture_depth_2d;
@group(3) @binding(0) var<uniform> joints: JointMatrices;

struct VertexInput {
    @location(0) position: vec3<f32>,
    @location(1) normal: vec3<f32>,
    @location(2) color: vec4<f32>,
    @location(3) uv: vec2<f32>,
    @location(4) joints: vec4<f32>,
    @location(5) weights: vec4<f32>,
};

struct VertexOutput {
    @builtin(position) clip: vec4<f32>,
    @location(0) uv: vec2<f32>,
    @location(1) color: vec4<f32>,
    @location(2) model_scale: f32,
};

fn joint_matrix(index: f32) -> mat4x4<f32> {
    return joints.matrices[min(u32(max(index + u.misc.x, 0.0)), 1023u)];
}

@vertex
fn vs_main(v: VertexInput) -> VertexOutput {
    let local = vec4<f32>(v.position, 1.0);
    var world = u.model * local;
    let w = v.weights;
    // Skinned casters only (misc.y): static meshes may carry weights too.
    if (u.misc.y > 0.5 && w.x + w.y + w.z + w.w > 0.01) {
        // The palette already places the vertex in the world.
        world = joint_matrix(v.joints.x) * local * w.x + joint_matrix(v.joints.y) * local * w.y
            + joint_matrix(v.joints.z) * local * w.z + joint_matrix(v.joints.w) * local * w.w;
    }
    var out: VertexOutput;
    out.clip = u.light_vp * world;
    out.uv = v.uv;
    out.color = v.color * u.tint;
    out.model_scale = (length(u.model[0].xyz) + length(u.model[1].xyz) + length(u.model[2].xyz)) / 3.0;
    return out;
}

// An implicit-LOD sample; a NaN one, which some drivers' anisotropic filtering gives for a point
// UV footprint (UVs that do not vary across the pixel quad), reads the base level instead.
fn caster_sample(t: texture_2d<f32>, s: sampler, uv: vec2<f32>) -> vec4<f32> {
    let c = textureSample(t, s, uv);
    if (all((bitcast<vec4<u32>>(c) & vec4<u32>(0x7f800000u)) != vec4<u32>(0x7f800000u))) {
        return c;
    }
    return textureSampleLevel(t, s, uv, 0.0);
}

// Offset, then scale and rotation (cosine and sine) of a transmission-texture coordinate.
fn physical_uv(uv: vec2<f32>, os: vec4<f32>, rot: vec2<f32>) -> vec2<f32> {
    let s = uv * os.zw;
    return os.xy + vec2<f32>(rot.x * s.x - rot.y * s.y, rot.y * s.x + rot.x * s.y);
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    // Every texture is read before any fragment leaves.
    let uv3 = vec3<f32>(in.uv, 1.0);
    let uv_base = vec2<f32>(dot(material.uv_transforms[0].xyz, uv3), dot(material.uv_transforms[1].xyz, uv3));
    let uv_mr = vec2<f32>(dot(material.uv_transforms[4].xyz, uv3), dot(material.uv_transforms[5].xyz, uv3));
    let texel = caster_sample(base_color_tex, base_color_samp, uv_base);
    let mr = caster_sample(mr_tex, mr_samp, uv_mr);
    let transmission_uv = physical_uv(
        in.uv,
        physical.transmission_uv,
        physical.transmission_rotation.xy,
    );
    let transmission_texel = caster_sample(transmission_tex, transmission_samp, transmission_uv).r;
    let thickness_uv = physical_uv(
        in.uv,
        physical.thickness_uv,
        physical.thickness_rotation.xy,
    );
    let thickness_texel = caster_sample(thickness_tex, thickness_samp, thickness_uv).g;

    // Blocker: the opaque depth under this texel, with two opaque texels of tolerance.
    let dims = vec2<f32>(textureDimensions(opaque_depth));
    let p = clamp(floor(in.clip.xy * dims / vec2<f32>(TRANSMITTED_SHADOW_MAP_SIZE)), vec2<f32>(0.0), dims - 1.0);
    let blocker = textureLoad(opaque_depth, vec2<i32>(p), 0);
    let x_row = length(vec3<f32>(u.light_vp[0].x, u.light_vp[1].x, u.light_vp[2].x));
    let z_row = length(vec3<f32>(u.light_vp[0].z, u.light_vp[1].z, u.light_vp[2].z));
    let tolerance = 2.0 * (2.0 / max(x_row * dims.x, 1e-30)) * z_row;

    let base = texel.rgb * in.color.rgb;
    let alpha = clamp(texel.a * in.color.a, 0.0, 1.0);
    let alpha_mode = material.metal_rough.w;
    if (blocker + tolerance < in.clip.z || (alpha_mode > 0.0 && alpha < alpha_mode)) {
        discard;
    }

    var metallic = clamp(material.metal_rough.x, 0.0, 1.0);
    if (material.metal_rough.z > 0.5) {
        metallic = clamp(material.metal_rough.x * mr.b, 0.0, 1.0);
    }
    var t_tex = 1.0;
    if (physical.transmission.w > 0.5) {
        t_tex = transmission_texel;
    }
    let weight = clamp(physical.transmission.x * t_tex * (1.0 - metallic), 0.0, 1.0);
    var th_tex = 1.0;
    if (physical.transmission_rotation.z > 0.5) {
        th_tex = thickness_texel;
    }
    let thickness = max(physical.transmission.z * th_tex * in.model_scale, 0.0);
    var absorption = vec3<f32>(1.0);
    if (physical.attenuation.w > 0.0 && thickness > 0.0) {
        absorption = pow(max(physical.attenuation.rgb, vec3<f32>(0.000001)), vec3<f32>(thickness / physical.attenuation.w));
    }
    let ior = max(physical.transmission.y, 1.0);
    let r = (ior - 1.0) / (ior + 1.0);
    let f0 = r * r;
    let through = clamp(base * absorption * weight * (1.0 - f0), vec3<f32>(0.0), vec3<f32>(1.0));
    var coverage = 1.0;
    if (alpha_mode < 0.0) {
        coverage = alpha;
    }
    return vec4<f32>(mix(vec3<f32>(1.0), through, coverage), 1.0);
}
