// The layered lobes' closed forms on the CPU, line for line as in layered_pbr_common.wgsl: the
// reference for tests and the sheen table's integrand.
#pragma once

#include <array>

namespace alder {

using LayeredRgb = std::array<float, 3>;

float layered_ior_f0(float ior);
LayeredRgb layered_fresnel_schlick_f90(float cos_theta, const LayeredRgb& f0, float f90);
LayeredRgb layered_fresnel0_to_ior(const LayeredRgb& f0);
LayeredRgb layered_ior_to_fresnel0(const LayeredRgb& transmitted_ior, float incident_ior);
LayeredRgb layered_iridescence_sensitivity(float optical_path_difference_nm, const LayeredRgb& shift);
LayeredRgb layered_eval_iridescence(float outside_ior, float authored_film_ior, float cos_theta_1,
                                    float authored_thickness_nm, const LayeredRgb& base_f0);
// The dielectric Fresnel under a film of weight `factor`: Schlick with F90, mixed toward the film
// over F0 in a medium of IOR 1; a thickness at most 0 means no film.
LayeredRgb layered_dielectric_fresnel(float cos_theta, const LayeredRgb& f0, float f90, float factor, float film_ior,
                                      float thickness_nm);
float layered_sheen_lambda_helper(float x, float alpha_g);
float layered_sheen_lambda(float cos_theta, float alpha_g);
float layered_sheen_distribution(float n_dot_h, float perceptual_roughness);
float layered_sheen_visibility(float n_dot_l, float n_dot_v, float perceptual_roughness);
float layered_d_ggx_anisotropic(float n_dot_h, float t_dot_h, float b_dot_h, float at, float ab);
float layered_v_ggx_anisotropic(float n_dot_l, float n_dot_v, float t_dot_v, float b_dot_v, float t_dot_l,
                                float b_dot_l, float at, float ab);

}  // namespace alder
