// The procedural sky behind the scene: the sky-view table, the sun disk and the cloud deck.
struct SkyUniforms {
    right: vec4<f32>,
    up: vec4<f32>,
    forward: vec4<f32>,
    intensity: vec4<f32>,
    cloud: vec4<f32>,
    wind: vec4<f32>,
};

struct SunUniforms {
    sun: vec4<f32>,
    params: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: SkyUniforms;
@group(0) @binding(1) var sky_view_lut: texture_2d<f32>;
@group(0) @binding(2) var lut_samp: sampler;
@group(0) @binding(3) var<uniform> sun_u: SunUniforms;
@group(0) @binding(4) var transmittance_lut: texture_2d<f32>;


@fragment
fn sky_fs(in: SkyVsOut) -> SkyFsOut {
    let dir = normalize(u.forward.xyz + in.ndc.x * u.right.xyz + in.ndc.y * u.up.xyz);
    let d = normalize(vec3<f32>(dir.x, max(dir.y, 0.012), dir.z));
    var su = atan2(d.z, d.x) / (2.0 * PI);
    if (su < 0.0) {
        su = su + 1.0;
    }
    let sv = asin(clamp(d.y, -1.0, 1.0)) / PI + 0.5;
    var radiance = textureSampleLevel(sky_view_lut, lut_samp, vec2<f32>(su, sv), 0.0).rgb;

    let sun = normalize(sun_u.sun.xyz);
    let cos_r = cos(sun_u.params.x);
    let along = dot(dir, sun);
    if (along > cos_r && sun.y > -0.05) {
        let edge = (along - cos_r) / (1.0 - cos_r);
        let limb = mix(1.0 - sun_u.params.y, 1.0, sqrt(max(edge, 0.0)));
        let t_sun = textureSampleLevel(transmittance_lut, lut_samp, lut_uv(OBSERVER_RADIUS, sun.y), 0.0).rgb;
        radiance = radiance + 20.0 * sun_u.sun.w * limb * t_sun;
    }
    radiance = radiance * u.intensity.x;

    let camera = vec3<f32>(u.right.w, u.up.w, u.forward.w);
    let cover = u.intensity.z;
    let view = cloud_view_coverage(camera, dir, sun, u.wind, u.intensity.y, u.cloud, cover);
    if (view.x > 0.0) {
        let lit = view.y * view.y;
        var cloud_color = mix(vec3<f32>(0.62, 0.66, 0.76), vec3<f32>(2.6, 2.5, 2.35), lit);
        let closed = smoothstep(0.45, 0.95, cover);
        if (closed > 0.0) {
            let core = cloud_view_coverage(camera, dir, sun, u.wind, u.intensity.y, u.cloud, cover - 0.38).x;
            let ceiling = mix(vec3<f32>(1.30, 1.34, 1.42), vec3<f32>(0.46, 0.49, 0.56), core) * mix(0.9, 1.2, lit);
            cloud_color = mix(cloud_color, ceiling, closed);
        }
        radiance = mix(radiance, cloud_color, view.x);
    }

    let px = vec2<u32>(in.position.xy);
    let h = (px.x * 1597u + px.y * 31337u) ^ (px.x * 71u + px.y * 113u);
    radiance = radiance + (f32(h & 255u) / 255.0 - 0.5) / 1024.0;

    return SkyFsOut(vec4<f32>(radiance, 1.0), vec2<f32>(0.0), vec2<f32>(0.0), vec4<f32>(0.0));
}
