
struct TransmissionFactors {
    transmission: vec4<f32>,
    attenuation: vec4<f32>,
    transmission_uv: vec4<f32>,
    transmission_rotation: vec4<f32>,
    thickness_uv: vec4<f32>,
    thickness_rotation: vec4<f32>,
};

@group(2) @binding(11) var transmission_tex: texture_2d<f32>;
@group(2) @binding(12) var transmission_samp: sampler;
@group(2) @binding(13) var thickness_tex: texture_2d<f32>;
@group(2) @binding(14) var thickness_samp: sampler;
@group(2) @binding(15) var<uniform> transmission_material: TransmissionFactors;

// Mean length of the model matrix's three axes: thickness is authored in object units.
fn refractive_model_scale() -> f32 {
    return (length(u.model[0].xyz) + length(u.model[1].xyz) + length(u.model[2].xyz)) / 3.0;
}
