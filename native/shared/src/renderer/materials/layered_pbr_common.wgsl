// Closed forms of the layered lobes, shared by the raster layered shaders and the path tracer:
// dielectric F0 from an IOR, Schlick with an F90, thin-film interference over a medium of any
// IOR, the Charlie sheen distribution with its fitted shadowing, anisotropic GGX.

const LAYERED_COMMON_PI: f32 = 3.14159265;

fn layered_ior_f0(ior: f32) -> f32 {
    if (ior == 0.0) {
        return 1.0;
    }
    let i = max(ior, 1.0);
    let r = (i - 1.0) / (i + 1.0);
    return r * r;
}

fn layered_fresnel_schlick_f90(cos_theta: f32, f0: vec3<f32>, f90: f32) -> vec3<f32> {
    let m = clamp(1.0 - cos_theta, 0.0, 1.0);
    let m2 = m * m;
    return f0 + (vec3<f32>(f90) - f0) * (m2 * m2 * m);
}

fn layered_fresnel0_to_ior(f0: vec3<f32>) -> vec3<f32> {
    let r = sqrt(clamp(f0, vec3<f32>(0.0), vec3<f32>(0.9999)));
    return (vec3<f32>(1.0) + r) / (vec3<f32>(1.0) - r);
}

fn layered_ior_to_fresnel0(transmitted_ior: vec3<f32>, incident_ior: f32) -> vec3<f32> {
    let r = (transmitted_ior - vec3<f32>(incident_ior)) / (transmitted_ior + vec3<f32>(incident_ior));
    return r * r;
}

// Interference colour of an optical path difference (nm) with a phase shift per channel: Gaussian
// fits of the colour-matching functions in XYZ, then linear sRGB (D65).
fn layered_iridescence_sensitivity(optical_path_difference_nm: f32, shift: vec3<f32>) -> vec3<f32> {
    let phase = 2.0 * LAYERED_COMMON_PI * optical_path_difference_nm * 1.0e-9;
    let value = vec3<f32>(5.4856e-13, 4.4201e-13, 5.2481e-13);
    let position = vec3<f32>(1.6810e6, 1.7953e6, 2.2084e6);
    let variance = vec3<f32>(4.3278e9, 9.3046e9, 6.6121e9);
    var xyz = value * sqrt(2.0 * LAYERED_COMMON_PI * variance) * cos(position * phase + shift) *
        exp(-(phase * phase) * variance);
    xyz.x = xyz.x + 9.7470e-14 * sqrt(2.0 * LAYERED_COMMON_PI * 4.5282e9) * cos(2.2399e6 * phase + shift.x) *
        exp(-4.5282e9 * phase * phase);
    xyz = xyz / 1.0685e-7;
    return vec3<f32>(
        3.2404542 * xyz.x - 1.5371385 * xyz.y - 0.4985314 * xyz.z,
        -0.9692660 * xyz.x + 1.8760108 * xyz.y + 0.0415560 * xyz.z,
        0.0556434 * xyz.x - 0.2040259 * xyz.y + 1.0572252 * xyz.z);
}

// Reflectance of a thin film (authored IOR and thickness in nm) between a medium of outside_ior
// and a base of reflectance base_f0. A vanishing film fades to no film.
fn layered_eval_iridescence(outside_ior: f32, authored_film_ior: f32, cos_theta_1: f32,
                            authored_thickness_nm: f32, base_f0: vec3<f32>) -> vec3<f32> {
    let outside = max(outside_ior, 1.0e-4);
    let thickness = max(authored_thickness_nm, 0.0);
    let film = mix(outside, max(authored_film_ior, 1.0), smoothstep(0.0, 0.03, thickness));
    let cos1 = clamp(cos_theta_1, 0.0, 1.0);
    let ratio = outside / film;
    let sin2_2 = ratio * ratio * (1.0 - cos1 * cos1);
    let cos2_sq = 1.0 - sin2_2;
    if (cos2_sq < 0.0) {
        return vec3<f32>(1.0);
    }
    let cos2 = sqrt(cos2_sq);

    let r12 = layered_fresnel_schlick_f90(cos1, vec3<f32>(layered_ior_f0(film / outside)), 1.0);
    let t121 = vec3<f32>(1.0) - r12;
    let phi12 = select(0.0, LAYERED_COMMON_PI, film < outside);
    let phi21 = LAYERED_COMMON_PI - phi12;

    let base_ior = layered_fresnel0_to_ior(base_f0);
    let r1 = layered_ior_to_fresnel0(base_ior, film);
    let r23 = layered_fresnel_schlick_f90(cos2, r1, 1.0);
    let phi23 = select(vec3<f32>(0.0), vec3<f32>(LAYERED_COMMON_PI), base_ior < vec3<f32>(film));

    let opd = 2.0 * film * thickness * cos2;
    let shift = vec3<f32>(phi21) + phi23;

    let r123 = clamp(r12 * r23, vec3<f32>(1.0e-5), vec3<f32>(0.9999));
    let rs = t121 * t121 * r23 / (vec3<f32>(1.0) - r123);
    var result = r12 + rs;
    var c = rs - t121;
    let amplitude = sqrt(r123);
    for (var m = 1; m <= 2; m = m + 1) {
        c = c * amplitude;
        result = result + c * 2.0 * layered_iridescence_sensitivity(f32(m) * opd, f32(m) * shift);
    }
    return clamp(result, vec3<f32>(0.0), vec3<f32>(1.0));
}

// Fitted exponent of the sheen shadowing term.
fn layered_sheen_lambda_helper(x: f32, alpha_g: f32) -> f32 {
    let one_minus = 1.0 - alpha_g;
    let t = one_minus * one_minus;
    let a = mix(21.5473, 25.3245, t);
    let b = mix(3.82987, 3.32435, t);
    let c = mix(0.19823, 0.16801, t);
    let d = mix(-1.97760, -1.27393, t);
    let e = mix(-4.32054, -4.85967, t);
    return a / (1.0 + b * pow(max(x, 0.0), c)) + d * x + e;
}

fn layered_sheen_lambda(cos_theta: f32, alpha_g: f32) -> f32 {
    let x = clamp(abs(cos_theta), 0.0, 1.0);
    if (x < 0.5) {
        return exp(layered_sheen_lambda_helper(x, alpha_g));
    }
    return exp(2.0 * layered_sheen_lambda_helper(0.5, alpha_g) - layered_sheen_lambda_helper(1.0 - x, alpha_g));
}

fn layered_sheen_distribution(n_dot_h: f32, perceptual_roughness: f32) -> f32 {
    let alpha = max(perceptual_roughness * perceptual_roughness, 1.0e-6);
    let sin2 = max(1.0 - n_dot_h * n_dot_h, 0.0);
    return (2.0 + 1.0 / alpha) * pow(sin2, 0.5 / alpha) / (2.0 * LAYERED_COMMON_PI);
}

fn layered_sheen_visibility(n_dot_l: f32, n_dot_v: f32, perceptual_roughness: f32) -> f32 {
    let alpha = max(perceptual_roughness * perceptual_roughness, 1.0e-6);
    let lambda_sum = 1.0 + layered_sheen_lambda(n_dot_v, alpha) + layered_sheen_lambda(n_dot_l, alpha);
    return 1.0 / max(lambda_sum * 4.0 * n_dot_v * n_dot_l, 1.0e-6);
}

fn layered_d_ggx_anisotropic(n_dot_h: f32, t_dot_h: f32, b_dot_h: f32, at: f32, ab: f32) -> f32 {
    let a2 = at * ab;
    let f = vec3<f32>(ab * t_dot_h, at * b_dot_h, a2 * n_dot_h);
    let w2 = a2 / max(dot(f, f), 1.0e-8);
    return a2 * w2 * w2 / LAYERED_COMMON_PI;
}

fn layered_v_ggx_anisotropic(n_dot_l: f32, n_dot_v: f32, t_dot_v: f32, b_dot_v: f32, t_dot_l: f32,
                             b_dot_l: f32, at: f32, ab: f32) -> f32 {
    let gv = n_dot_l * length(vec3<f32>(at * t_dot_v, ab * b_dot_v, n_dot_v));
    let gl = n_dot_v * length(vec3<f32>(at * t_dot_l, ab * b_dot_l, n_dot_l));
    return clamp(0.5 / max(gv + gl, 1.0e-5), 0.0, 1.0);
}
