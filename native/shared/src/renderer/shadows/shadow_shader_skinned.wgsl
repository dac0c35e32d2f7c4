// Skinned shadow casters: joints put the vertex in world space; negligible weights fall back to
// the model matrix.
struct ShadowUniforms {
    light_vp: mat4x4<f32>,
    model: mat4x4<f32>,
    misc: vec4<f32>,
}

struct JointMatrices {
    matrices: array<mat4x4<f32>, 1024>,
}

@group(0) @binding(0) var<uniform> su: ShadowUniforms;
@group(1) @binding(0) var<uniform> joints: JointMatrices;

@vertex
fn vs_shadow_skinned(@location(0) position: vec3<f32>, @location(4) joint: vec4<f32>,
                     @location(5) weight: vec4<f32>) -> @builtin(position) vec4<f32> {
    let total = weight.x + weight.y + weight.z + weight.w;
    if (total > 0.01) {
        let base = su.misc.x;
        let p = vec4<f32>(position, 1.0);
        let pos = joints.matrices[u32(joint.x + base)] * p * weight.x
                + joints.matrices[u32(joint.y + base)] * p * weight.y
                + joints.matrices[u32(joint.z + base)] * p * weight.z
                + joints.matrices[u32(joint.w + base)] * p * weight.w;
        return su.light_vp * pos;
    }
    return su.light_vp * su.model * vec4<f32>(position, 1.0);
}
