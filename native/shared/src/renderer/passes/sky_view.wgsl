// The sky-view table: radiance seen from 0.5 km above the ground, azimuth along u, elevation
// along v (v = 0 the nadir, 1 the zenith).
struct SkyViewParams {
    sun: vec4<f32>,
    knobs: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: SkyViewParams;
@group(0) @binding(1) var transmittance_lut: texture_2d<f32>;
@group(0) @binding(2) var multi_scattering_lut: texture_2d<f32>;
@group(0) @binding(3) var lut_samp: sampler;
@group(0) @binding(4) var sky_view_out: texture_storage_2d<rgba16float, write>;

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(global_invocation_id) id: vec3<u32>) {
    let size = textureDimensions(sky_view_out);
    if (id.x >= size.x || id.y >= size.y) {
        return;
    }
    let uv = (vec2<f32>(id.xy) + 0.5) / vec2<f32>(size);
    let azimuth = uv.x * 2.0 * PI;
    let elevation = (uv.y - 0.5) * PI;
    let dir = vec3<f32>(cos(elevation) * cos(azimuth), sin(elevation), cos(elevation) * sin(azimuth));
    let sun = normalize(u.sun.xyz);
    let mu = dir.y;
    let path = atmosphere_path_length(OBSERVER_RADIUS, mu);
    if (path <= 0.0) {
        textureStore(sky_view_out, vec2<i32>(id.xy), vec4<f32>(0.0, 0.0, 0.0, 1.0));
        return;
    }
    let s = integrate_scattering(mu, sun.y, dot(dir, sun), path, 32u, u.knobs);
    textureStore(sky_view_out, vec2<i32>(id.xy), vec4<f32>(s.radiance * u.sun.w, 1.0));
}
