// Scattering integrated along a view ray from the observer; reads the two atmosphere tables
// bound as transmittance_lut and multi_scattering_lut.
struct ScatterResult {
    radiance: vec3<f32>,
    transmittance: vec3<f32>,
};

fn integrate_scattering(mu: f32, mu_s: f32, nu: f32, dist: f32, steps: u32, knobs: vec4<f32>) -> ScatterResult {
    let r0 = OBSERVER_RADIUS;
    let step = dist / f32(steps);
    let pr = phase_rayleigh(nu);
    let pm = phase_mie(nu);
    var radiance = vec3<f32>(0.0);
    var transmittance = vec3<f32>(1.0);
    for (var i = 0u; i < steps; i = i + 1u) {
        let d = (f32(i) + 0.5) * step;
        let r_d = sqrt(r0 * r0 + d * d + 2.0 * r0 * mu * d);
        let h = max(0.0, r_d - GROUND_RADIUS);
        let mu_s_d = clamp((r0 * mu_s + d * nu) / r_d, -1.0, 1.0);
        let beta_r = RAYLEIGH_SCATTERING * density_rayleigh(h) * knobs.x;
        let beta_m = vec3<f32>(MIE_SCATTERING * density_mie(h) * knobs.y);
        let t_sun = textureSampleLevel(transmittance_lut, lut_samp, lut_uv(r_d, mu_s_d), 0.0).rgb;
        let single = (beta_r * pr + beta_m * pm) * t_sun;
        let ms = textureSampleLevel(multi_scattering_lut, lut_samp, lut_uv(r_d, mu_s_d), 0.0).rgb;
        let multi = (beta_r + beta_m) * ms / (4.0 * PI);
        radiance = radiance + transmittance * (single + multi) * step;
        transmittance = transmittance * exp(-extinction_at(h, knobs) * step);
    }
    return ScatterResult(radiance, transmittance);
}
