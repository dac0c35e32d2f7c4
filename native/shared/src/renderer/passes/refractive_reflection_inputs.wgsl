struct RefractiveReflectionParams {
    view: mat4x4<f32>,
    proj: mat4x4<f32>,
    // x screen march on, y maximum distance, z steps, w roughness cut-off
    params: vec4<f32>,
    // xyz normal, w distance; no plane when the normal is shorter than sqrt(0.5)
    planar_plane: vec4<f32>,
};
@group(4) @binding(3) var<uniform> refractive_reflection: RefractiveReflectionParams;
@group(4) @binding(4) var refractive_planar_tex: texture_2d<f32>;
