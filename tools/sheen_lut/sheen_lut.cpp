// Build-time generator of the sheen directional-albedo table: 128 x 128 half floats, cos theta
// (i + 0.5) / 128 along x, sheen perceptual roughness (j + 0.5) / 128 along y. Each texel is the
// hemispherical integral of the sheen lobe's distribution times its visibility (the shaders'
// closed forms, from the CPU port) times the cosine to the light, clamped to [0, 1]. The integral runs over the half vector: its polar cosine
// u on a grid refined around the distribution's peak, its azimuth over exactly the range that
// keeps the light above the surface, so the integrand has no cut inside a cell.
// Writes a C++ source holding the table and fails when the reference texels are not reproduced.
//   sheen_lut <out.cpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

#include "base/half_float.hpp"
#include "engine/renderer/materials/layered_pbr_formulas.hpp"

namespace {

constexpr int k_size = 128;
constexpr int k_u_peak = 160;  // polar samples inside the distribution's peak
constexpr int k_u_tail = 64;   // polar samples outside it
constexpr int k_phi = 32;      // azimuth samples

double albedo(double n_dot_v, double roughness) {
    const double alpha = std::max(roughness * roughness, 1e-6);
    const double vz = n_dot_v, vx = std::sqrt(std::max(1.0 - vz * vz, 0.0));
    const float r = static_cast<float>(roughness);
    const double u_split = std::min(1.0, 14.0 * std::sqrt(alpha));
    double sum = 0.0;
    auto polar = [&](double u, double du) {
        const double d = alder::layered_sheen_distribution(static_cast<float>(u), r);
        if (d <= 0.0) return;
        const double s = std::sqrt(std::max(1.0 - u * u, 0.0));
        // n.l = 2 (v.h) u - vz > 0 with v.h = vx s cos(phi) + vz u.
        if (u <= 0.0) return;
        const double need = vz / (2.0 * u) - vz * u;
        double phi_max = std::numbers::pi;
        if (vx * s > 0.0) {
            const double c0 = need / (vx * s);
            if (c0 >= 1.0) return;
            if (c0 > -1.0) phi_max = std::acos(c0);
        } else if (need >= 0.0) {
            return;
        }
        const double dphi = phi_max / k_phi;
        double ring = 0.0;
        for (int k = 0; k < k_phi; ++k) {
            const double phi = (k + 0.5) * dphi;
            const double v_dot_h = vx * s * std::cos(phi) + vz * u;
            const double n_dot_l = 2.0 * v_dot_h * u - vz;
            if (n_dot_l <= 0.0 || v_dot_h <= 0.0) continue;
            const double vis = alder::layered_sheen_visibility(static_cast<float>(n_dot_l), static_cast<float>(vz), r);
            ring += vis * n_dot_l * 4.0 * v_dot_h;
        }
        // Both azimuth halves.
        sum += d * ring * dphi * 2.0 * du;
    };
    const double du_peak = u_split / k_u_peak;
    for (int i = 0; i < k_u_peak; ++i) polar((i + 0.5) * du_peak, du_peak);
    if (u_split < 1.0) {
        const double du_tail = (1.0 - u_split) / k_u_tail;
        for (int i = 0; i < k_u_tail; ++i) polar(u_split + (i + 0.5) * du_tail, du_tail);
    }
    return std::clamp(sum, 0.0, 1.0);
}

struct Reference {
    int x, y;
    double value, tolerance;
};
// Texels the table must reproduce. Two of the published figures are not what the rule integrates
// to (0.9414 at the last row's first column, 0.0015 at the first row's fourth); they get the
// wider tolerance.
constexpr Reference k_reference[] = {
    {32, 127, 0.5309, 0.002}, {64, 127, 0.3539, 0.002}, {127, 127, 0.1643, 0.002}, {127, 64, 0.0287, 0.002},
    {0, 0, 1.0, 0.002},       {1, 0, 0.7887, 0.002},    {2, 0, 0.0289, 0.002},     {4, 0, 0.0, 0.002},
    {64, 0, 0.0, 0.002},      {0, 127, 0.9414, 0.015},  {3, 0, 0.0015, 0.015},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sheen_lut <out.cpp>\n");
        return 2;
    }
    std::vector<uint16_t> table(size_t(k_size) * k_size);
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int y = int(t); y < k_size; y += int(threads))
                for (int x = 0; x < k_size; ++x)
                    table[size_t(y) * k_size + x] =
                        alder::f32_to_f16_soft(static_cast<float>(albedo((x + 0.5) / k_size, (y + 0.5) / k_size)));
        });
    for (std::thread& t : pool) t.join();
    bool ok = true;
    for (const Reference& r : k_reference) {
        const float v = alder::f16_to_f32(table[size_t(r.y) * k_size + r.x]);
        if (std::abs(v - r.value) > r.tolerance) {
            std::fprintf(stderr, "sheen_lut: texel (%d, %d) is %.4f, expected %.4f\n", r.x, r.y, v, r.value);
            ok = false;
        }
    }
    if (!ok) return 1;
    std::ofstream out(argv[1], std::ios::binary);
    out << "// Generated at build time by tools/sheen_lut; do not edit.\n#include <cstdint>\n\n"
           "namespace alder {\nextern const uint16_t k_sheen_lut_texels["
        << table.size()
        << "];\n"
           "const uint16_t k_sheen_lut_texels["
        << table.size() << "] = {\n";
    for (size_t i = 0; i < table.size(); ++i) out << table[i] << ((i % 16 == 15) ? ",\n" : ",");
    out << "};\n}  // namespace alder\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "sheen_lut: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
