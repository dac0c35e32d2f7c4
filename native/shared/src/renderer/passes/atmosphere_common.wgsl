// Atmosphere constants and table look-ups shared by the sky-view, procedural sky and
// aerial-perspective shaders. Lengths in km, coefficients per km.
const PI: f32 = 3.14159265;
const GROUND_RADIUS: f32 = 6360.0;
const TOP_RADIUS: f32 = 6460.0;
const RAYLEIGH_SCALE_HEIGHT: f32 = 8.0;
const MIE_SCALE_HEIGHT: f32 = 1.2;
const RAYLEIGH_SCATTERING: vec3<f32> = vec3<f32>(5.802e-3, 13.558e-3, 33.100e-3);
const MIE_SCATTERING: f32 = 3.996e-3;
const MIE_EXTINCTION: f32 = 4.440e-3;
const OZONE_ABSORPTION: vec3<f32> = vec3<f32>(0.650e-3, 1.881e-3, 0.085e-3);
const OZONE_PEAK: f32 = 25.0;
const OZONE_HALF_WIDTH: f32 = 15.0;
const OBSERVER_RADIUS: f32 = 6360.5;

fn lut_uv(r: f32, mu: f32) -> vec2<f32> {
    return vec2<f32>(clamp((mu + 1.0) * 0.5, 0.0, 1.0),
                     clamp((r - GROUND_RADIUS) / (TOP_RADIUS - GROUND_RADIUS), 0.0, 1.0));
}

fn phase_rayleigh(c: f32) -> f32 {
    return 3.0 / (16.0 * PI) * (1.0 + c * c);
}

fn phase_mie(c: f32) -> f32 {
    let g = 0.8;
    let g2 = g * g;
    return 3.0 * (1.0 - g2) * (1.0 + c * c) / (8.0 * PI * (2.0 + g2) * pow(max(1.0 + g2 - 2.0 * g * c, 1e-6), 1.5));
}

fn density_rayleigh(h: f32) -> f32 {
    return exp(-h / RAYLEIGH_SCALE_HEIGHT);
}

fn density_mie(h: f32) -> f32 {
    return exp(-h / MIE_SCALE_HEIGHT);
}

fn density_ozone(h: f32) -> f32 {
    return max(0.0, 1.0 - abs(h - OZONE_PEAK) / OZONE_HALF_WIDTH);
}

// knobs.x scales Rayleigh, knobs.y Mie.
fn extinction_at(h: f32, knobs: vec4<f32>) -> vec3<f32> {
    return RAYLEIGH_SCATTERING * density_rayleigh(h) * knobs.x + vec3<f32>(MIE_EXTINCTION * density_mie(h) * knobs.y) +
           OZONE_ABSORPTION * density_ozone(h);
}

// Nearest positive distance to a sphere around the planet's centre; -1 for none.
fn ray_sphere(r: f32, mu: f32, radius: f32) -> f32 {
    let disc = r * r * (mu * mu - 1.0) + radius * radius;
    if (disc < 0.0) {
        return -1.0;
    }
    let s = sqrt(disc);
    let t0 = -r * mu - s;
    let t1 = -r * mu + s;
    if (t0 > 0.0) {
        return t0;
    }
    if (t1 > 0.0) {
        return t1;
    }
    return -1.0;
}

// Length to the top of the atmosphere or to the ground, whichever is nearer.
fn atmosphere_path_length(r: f32, mu: f32) -> f32 {
    let top = ray_sphere(r, mu, TOP_RADIUS);
    let ground = ray_sphere(r, mu, GROUND_RADIUS);
    if (ground > 0.0 && (top < 0.0 || ground < top)) {
        return ground;
    }
    return top;
}
