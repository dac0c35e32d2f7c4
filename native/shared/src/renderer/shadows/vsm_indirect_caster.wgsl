// Arena casters of virtual shadow pages: one record per caster, picked by the instance index.
struct Caster {
    clip_from_local: mat4x4<f32>,
    draw: vec4<u32>,
};

@group(0) @binding(0) var<storage, read> casters: array<Caster>;

@vertex
fn vs_shadow(@location(0) position: vec3<f32>, @builtin(instance_index) instance: u32) -> @builtin(position) vec4<f32> {
    return casters[instance].clip_from_local * vec4<f32>(position, 1.0);
}
