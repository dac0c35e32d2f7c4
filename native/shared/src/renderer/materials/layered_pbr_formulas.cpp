/*
 * Evaluates the reflectance terms of layered materials: Fresnel, thin-film iridescence, sheen and
 * anisotropic GGX. layered_dielectric_fresnel is the entry to the film path; it blends plain
 * Schlick with layered_eval_iridescence, which converts F0 to an index of refraction and back,
 * then adds interference orders from layered_iridescence_sensitivity. The sheen visibility builds
 * on a fitted lambda function in the same way. The functions share no state, and their floors and
 * clamps keep divisions and roots in range at grazing angles and zero roughness.
 */
#include "engine/renderer/materials/layered_pbr_formulas.hpp"

#include <algorithm>
#include <cmath>

namespace alder {

namespace {

constexpr float kPi = 3.14159265f;

float mixf(float a, float b, float t) { return a * (1.0f - t) + b * t; }
float smoothstep(float e0, float e1, float x) {
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

}  // namespace

// An index of exactly 0 is a special value meaning full reflection. Others below 1 are raised to 1
// and reflect nothing at normal incidence; 1.5 gives (0.5 / 2.5) squared, which is 0.04.
float layered_ior_f0(float ior) {
    if (ior == 0.0f) return 1.0f;
    const float i = std::fmax(ior, 1.0f);
    const float r = (i - 1.0f) / (i + 1.0f);
    return r * r;
}

LayeredRgb layered_fresnel_schlick_f90(float cos_theta, const LayeredRgb& f0, float f90) {
    const float m = std::clamp(1.0f - cos_theta, 0.0f, 1.0f);
    // The fifth power moves f0 toward f90 at grazing angles. With cos_theta 0.5, f0 0.04 and f90
    // 1, m5 is 0.03125 and the result 0.07.
    const float m5 = m * m * m * m * m;
    LayeredRgb r{};
    for (int c = 0; c < 3; ++c) r[c] = f0[c] + (f90 - f0[c]) * m5;
    return r;
}

LayeredRgb layered_fresnel0_to_ior(const LayeredRgb& f0) {
    LayeredRgb r{};
    for (int c = 0; c < 3; ++c) {
        // Inverts ((n - 1) / (n + 1)) squared: 0.04 has root 0.2 and gives 1.2 / 0.8 = 1.5. The
        // cap at 0.9999 keeps 1 - s above zero for a fully reflective base.
        const float s = std::sqrt(std::clamp(f0[c], 0.0f, 0.9999f));
        r[c] = (1.0f + s) / (1.0f - s);
    }
    return r;
}

LayeredRgb layered_ior_to_fresnel0(const LayeredRgb& transmitted_ior, float incident_ior) {
    LayeredRgb r{};
    for (int c = 0; c < 3; ++c) {
        // Squaring loses which side has the higher index, so layered_eval_iridescence compares the
        // indices itself to choose the phase shift.
        const float q = (transmitted_ior[c] - incident_ior) / (transmitted_ior[c] + incident_ior);
        r[c] = q * q;
    }
    return r;
}

LayeredRgb layered_iridescence_sensitivity(float optical_path_difference_nm, const LayeredRgb& shift) {
    // The factor 1e-9 turns nanometres into metres, the unit in which the fitted positions and
    // variances below are expressed.
    const float phase = 2.0f * kPi * optical_path_difference_nm * 1.0e-9f;
    const float value[3] = {5.4856e-13f, 4.4201e-13f, 5.2481e-13f};
    const float position[3] = {1.6810e6f, 1.7953e6f, 2.2084e6f};
    const float variance[3] = {4.3278e9f, 9.3046e9f, 6.6121e9f};
    float xyz[3];
    for (int c = 0; c < 3; ++c)
        xyz[c] = value[c] * std::sqrt(2.0f * kPi * variance[c]) * std::cos(position[c] * phase + shift[c]) *
                 std::exp(-(phase * phase) * variance[c]);
    xyz[0] += 9.7470e-14f * std::sqrt(2.0f * kPi * 4.5282e9f) * std::cos(2.2399e6f * phase + shift[0]) *
              std::exp(-4.5282e9f * phase * phase);
    for (float& v : xyz) v /= 1.0685e-7f;
    // Converts XYZ to linear sRGB. The result can be negative, which is why
    // layered_eval_iridescence clamps only after summing the orders.
    return {3.2404542f * xyz[0] - 1.5371385f * xyz[1] - 0.4985314f * xyz[2],
            -0.9692660f * xyz[0] + 1.8760108f * xyz[1] + 0.0415560f * xyz[2],
            0.0556434f * xyz[0] - 0.2040259f * xyz[1] + 1.0572252f * xyz[2]};
}

LayeredRgb layered_eval_iridescence(float outside_ior, float authored_film_ior, float cos_theta_1,
                                    float authored_thickness_nm, const LayeredRgb& base_f0) {
    const float outside = std::fmax(outside_ior, 1.0e-4f);
    const float thickness = std::fmax(authored_thickness_nm, 0.0f);
    // The film's index grows from the outside index to the authored one over the first 0.03 nm, so
    // a vanishing film fades out without a jump. With outside 1, film 1.3 and thickness 0.015, it
    // is 1.15.
    const float film = mixf(outside, std::fmax(authored_film_ior, 1.0f), smoothstep(0.0f, 0.03f, thickness));
    const float cos1 = std::clamp(cos_theta_1, 0.0f, 1.0f);
    const float ratio = outside / film;
    // Snell's law gives the squared cosine inside the film. It is negative under total internal
    // reflection, as for outside 1.5, film 1 and cos1 0.5, where it is -0.6875; the result is then
    // white, and the square root is never taken of a negative.
    const float cos2_sq = 1.0f - ratio * ratio * (1.0f - cos1 * cos1);
    if (cos2_sq < 0.0f) return {1.0f, 1.0f, 1.0f};
    const float cos2 = std::sqrt(cos2_sq);

    const float f12 = layered_ior_f0(film / outside);
    const LayeredRgb r12 = layered_fresnel_schlick_f90(cos1, {f12, f12, f12}, 1.0f);
    const float phi12 = film < outside ? kPi : 0.0f;
    const float phi21 = kPi - phi12;

    const LayeredRgb base_ior = layered_fresnel0_to_ior(base_f0);
    const LayeredRgb r23 = layered_fresnel_schlick_f90(cos2, layered_ior_to_fresnel0(base_ior, film), 1.0f);
    // The extra path of light that crosses the film twice, in nanometres: film 1.3, thickness 400
    // and cos2 1 give 1040.
    const float opd = 2.0f * film * thickness * cos2;
    LayeredRgb shift{}, result{}, c{}, amplitude{};
    for (int k = 0; k < 3; ++k) {
        shift[k] = phi21 + (base_ior[k] < film ? kPi : 0.0f);
        const float t121 = 1.0f - r12[k];
        // The upper bound keeps 1 - r123 from reaching zero in the next line.
        const float r123 = std::clamp(r12[k] * r23[k], 1.0e-5f, 0.9999f);
        const float rs = t121 * t121 * r23[k] / (1.0f - r123);
        // This is the part without interference: the top reflection plus rs, the closed sum of all
        // bounces inside the film. The loop below adds the terms that depend on wavelength.
        result[k] = r12[k] + rs;
        c[k] = rs - t121;
        amplitude[k] = std::sqrt(r123);
    }
    for (int m = 1; m <= 2; ++m) {
        const LayeredRgb order_shift = {float(m) * shift[0], float(m) * shift[1], float(m) * shift[2]};
        const LayeredRgb s = layered_iridescence_sensitivity(float(m) * opd, order_shift);
        for (int k = 0; k < 3; ++k) {
            // c carries over between orders, so order 1 is weighted by the amplitude and order 2
            // by its square; resetting it in each pass would break the series.
            c[k] *= amplitude[k];
            result[k] += c[k] * 2.0f * s[k];
        }
    }
    for (float& v : result) v = std::clamp(v, 0.0f, 1.0f);
    return result;
}

LayeredRgb layered_dielectric_fresnel(float cos_theta, const LayeredRgb& f0, float f90, float factor, float film_ior,
                                      float thickness_nm) {
    const LayeredRgb plain = layered_fresnel_schlick_f90(cos_theta, f0, f90);
    const float weight = thickness_nm > 0.0f ? std::clamp(factor, 0.0f, 1.0f) : 0.0f;
    // Written as a negated comparison so that a NaN weight also takes the plain result.
    if (!(weight > 0.0f)) return plain;
    const LayeredRgb film = layered_eval_iridescence(1.0f, film_ior, cos_theta, thickness_nm, f0);
    LayeredRgb r{};
    for (int c = 0; c < 3; ++c) r[c] = mixf(plain[c], film[c], weight);
    return r;
}

float layered_sheen_lambda_helper(float x, float alpha_g) {
    // t is 0 at alpha_g 1 and picks the first constant of each pair, and is 1 at alpha_g 0 and
    // picks the second.
    const float t = (1.0f - alpha_g) * (1.0f - alpha_g);
    const float a = mixf(21.5473f, 25.3245f, t);
    const float b = mixf(3.82987f, 3.32435f, t);
    const float c = mixf(0.19823f, 0.16801f, t);
    const float d = mixf(-1.97760f, -1.27393f, t);
    const float e = mixf(-4.32054f, -4.85967f, t);
    return a / (1.0f + b * std::pow(std::fmax(x, 0.0f), c)) + d * x + e;
}

float layered_sheen_lambda(float cos_theta, float alpha_g) {
    const float x = std::clamp(std::fabs(cos_theta), 0.0f, 1.0f);
    if (x < 0.5f) return std::exp(layered_sheen_lambda_helper(x, alpha_g));
    // Mirrors the fit around 0.5, so x = 0.8 uses the helper at 0.2. At x = 0.5 this equals the
    // helper's own value, so the two branches meet without a step.
    return std::exp(2.0f * layered_sheen_lambda_helper(0.5f, alpha_g) - layered_sheen_lambda_helper(1.0f - x, alpha_g));
}

float layered_sheen_distribution(float n_dot_h, float perceptual_roughness) {
    const float alpha = std::fmax(perceptual_roughness * perceptual_roughness, 1.0e-6f);
    const float sin2 = std::fmax(1.0f - n_dot_h * n_dot_h, 0.0f);
    // The power is applied to the squared sine, hence 0.5 / alpha in place of 1 / alpha. For
    // roughness 1 and n_dot_h 0 the value is 3 / (2 pi), about 0.477; the floor on alpha keeps
    // both quotients finite at roughness 0.
    return (2.0f + 1.0f / alpha) * std::pow(sin2, 0.5f / alpha) / (2.0f * kPi);
}

float layered_sheen_visibility(float n_dot_l, float n_dot_v, float perceptual_roughness) {
    const float alpha = std::fmax(perceptual_roughness * perceptual_roughness, 1.0e-6f);
    const float sum = 1.0f + layered_sheen_lambda(n_dot_v, alpha) + layered_sheen_lambda(n_dot_l, alpha);
    return 1.0f / std::fmax(sum * 4.0f * n_dot_v * n_dot_l, 1.0e-6f);
}

float layered_d_ggx_anisotropic(float n_dot_h, float t_dot_h, float b_dot_h, float at, float ab) {
    const float a2 = at * ab;
    const float f[3] = {ab * t_dot_h, at * b_dot_h, a2 * n_dot_h};
    // With at = ab = 0.5 and the half vector on the normal, w2 is 0.25 / 0.0625 = 4 and the result
    // 4 / pi, the isotropic GGX peak.
    const float w2 = a2 / std::fmax(f[0] * f[0] + f[1] * f[1] + f[2] * f[2], 1.0e-8f);
    return a2 * w2 * w2 / kPi;
}

float layered_v_ggx_anisotropic(float n_dot_l, float n_dot_v, float t_dot_v, float b_dot_v, float t_dot_l,
                                float b_dot_l, float at, float ab) {
    // Each term pairs one direction's cosine with the other direction's stretched length. With
    // both directions along the normal, gv and gl are 1 and the result is 0.25.
    const float gv = n_dot_l * std::hypot(at * t_dot_v, ab * b_dot_v, n_dot_v);
    const float gl = n_dot_v * std::hypot(at * t_dot_l, ab * b_dot_l, n_dot_l);
    return std::clamp(0.5f / std::fmax(gv + gl, 1.0e-5f), 0.0f, 1.0f);
}

}  // namespace alder
