// Build-time generator of the split-sum environment BRDF table: 256 x 256 texels of two half
// floats (scale, bias of F0), N.V along x from grazing to normal incidence, roughness along y
// from smooth to rough, both at texel centres. GGX importance sampling over 1024 Hammersley
// points, Schlick-GGX visibility with k = alpha / 2 and alpha = roughness^2, Schlick Fresnel.
// Writes a C++ source holding the table and fails when the reference texels are not reproduced.
//   brdf_lut <out.cpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <vector>

#include "base/half_float.hpp"

namespace {

constexpr int k_size = 256;
constexpr int k_samples = 1024;

double radical_inverse(uint32_t b) {
    b = (b << 16) | (b >> 16);
    b = ((b & 0x55555555u) << 1) | ((b & 0xAAAAAAAAu) >> 1);
    b = ((b & 0x33333333u) << 2) | ((b & 0xCCCCCCCCu) >> 2);
    b = ((b & 0x0F0F0F0Fu) << 4) | ((b & 0xF0F0F0F0u) >> 4);
    b = ((b & 0x00FF00FFu) << 8) | ((b & 0xFF00FF00u) >> 8);
    return b * 2.3283064365386963e-10;
}

struct ScaleBias {
    double scale, bias;
};

ScaleBias integrate(double n_dot_v, double roughness) {
    const double vx = std::sqrt(1.0 - n_dot_v * n_dot_v);
    const double vz = n_dot_v;
    const double alpha = roughness * roughness;
    const double k = alpha / 2.0;
    double a = 0, b = 0;
    for (int i = 0; i < k_samples; ++i) {
        const double u = double(i) / k_samples;
        const double v = radical_inverse(static_cast<uint32_t>(i));
        const double phi = 2.0 * std::numbers::pi * u;
        const double cos_t = std::sqrt((1.0 - v) / (1.0 + (alpha * alpha - 1.0) * v));
        const double sin_t = std::sqrt(1.0 - cos_t * cos_t);
        const double hx = sin_t * std::cos(phi);
        const double hz = cos_t;
        const double v_dot_h = vx * hx + vz * hz;
        const double n_dot_l = 2.0 * v_dot_h * hz - vz;
        if (n_dot_l <= 0.0 || v_dot_h <= 0.0) continue;
        const double g = n_dot_v / (n_dot_v * (1.0 - k) + k) * (n_dot_l / (n_dot_l * (1.0 - k) + k));
        const double g_vis = g * v_dot_h / (hz * n_dot_v);
        const double fc = std::pow(1.0 - v_dot_h, 5.0);
        a += (1.0 - fc) * g_vis;
        b += fc * g_vis;
    }
    return {a / k_samples, b / k_samples};
}

struct Reference {
    int x, y;
    double scale, bias;
};
// Reference texels the table must reproduce (4-digit values; the integrator lands within 0.003).
constexpr Reference k_reference[] = {
    {0, 0, 0.0097, 0.9878},  {255, 0, 1.0, 0.0},         {0, 255, 0.5913, 0.0197},
    {255, 255, 0.3093, 0.0}, {128, 128, 0.7266, 0.0182},
};
constexpr double k_reference_tolerance = 0.003;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: brdf_lut <out.cpp>\n");
        return 2;
    }
    std::vector<uint16_t> table(size_t(k_size) * k_size * 2);
    for (int y = 0; y < k_size; ++y)
        for (int x = 0; x < k_size; ++x) {
            const ScaleBias t = integrate((x + 0.5) / k_size, (y + 0.5) / k_size);
            table[(size_t(y) * k_size + x) * 2] = alder::f32_to_f16_soft(static_cast<float>(t.scale));
            table[(size_t(y) * k_size + x) * 2 + 1] = alder::f32_to_f16_soft(static_cast<float>(t.bias));
        }
    bool ok = true;
    for (const Reference& r : k_reference) {
        const float s = alder::f16_to_f32(table[(size_t(r.y) * k_size + r.x) * 2]);
        const float b = alder::f16_to_f32(table[(size_t(r.y) * k_size + r.x) * 2 + 1]);
        if (std::abs(s - r.scale) > k_reference_tolerance || std::abs(b - r.bias) > k_reference_tolerance) {
            std::fprintf(stderr, "brdf_lut: texel (%d, %d) is (%.4f, %.4f), expected (%.4f, %.4f)\n", r.x, r.y, s, b,
                         r.scale, r.bias);
            ok = false;
        }
    }
    if (!ok) return 1;
    std::ofstream out(argv[1], std::ios::binary);
    out << "// Generated at build time by tools/brdf_lut; do not edit.\n#include <cstdint>\n\n"
           "namespace alder {\nextern const uint16_t k_brdf_lut_texels["
        << table.size()
        << "];\n"
           "const uint16_t k_brdf_lut_texels["
        << table.size() << "] = {\n";
    for (size_t i = 0; i < table.size(); ++i) out << table[i] << ((i % 16 == 15) ? ",\n" : ",");
    out << "};\n}  // namespace alder\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "brdf_lut: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
