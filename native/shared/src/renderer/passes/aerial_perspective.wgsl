// The aerial-perspective volume: in-scattered light and mean transmittance along each view ray,
// in linear depth slices up to cam_pos.w km.
struct AerialParams {
    cam_pos: vec4<f32>,
    inv_vp: mat4x4<f32>,
    sun: vec4<f32>,
    knobs: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: AerialParams;
@group(0) @binding(1) var transmittance_lut: texture_2d<f32>;
@group(0) @binding(2) var multi_scattering_lut: texture_2d<f32>;
@group(0) @binding(3) var lut_samp: sampler;
@group(0) @binding(4) var aerial_out: texture_storage_3d<rgba16float, write>;

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(global_invocation_id) id: vec3<u32>) {
    let size = textureDimensions(aerial_out);
    if (id.x >= size.x || id.y >= size.y || id.z >= size.z) {
        return;
    }
    let uv = (vec2<f32>(id.xy) + 0.5) / vec2<f32>(size.xy);
    let ndc = vec2<f32>(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y);
    let far = u.inv_vp * vec4<f32>(ndc, 1.0, 1.0);
    let dir = normalize(far.xyz / far.w - u.cam_pos.xyz);
    let slice = (f32(id.z) + 0.5) / f32(size.z) * u.cam_pos.w;
    let sun = normalize(u.sun.xyz);
    let s = integrate_scattering(dir.y, sun.y, dot(dir, sun), slice, 16u, u.knobs);
    let inscatter = s.radiance * u.sun.w * u.knobs.z;
    let mean_t = mix(1.0, (s.transmittance.r + s.transmittance.g + s.transmittance.b) / 3.0, clamp(u.knobs.z, 0.0, 1.0));
    textureStore(aerial_out, vec3<i32>(id), vec4<f32>(inscatter, mean_t));
}
