// Double-precision references of the direct lighting of the scene shader and of the path
// tracer's kernel, for tests that compare a rendered target with the CPU.
#pragma once

#include <algorithm>
#include <cmath>

namespace alder::pbr_reference {

struct V3 {
    double x, y, z;
};
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator*(V3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline V3 operator*(V3 a, V3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
inline double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V3 normalize(V3 a) { return a * (1.0 / std::sqrt(dot(a, a))); }
inline double luma(V3 c) { return 0.2126 * c.x + 0.7152 * c.y + 0.0722 * c.z; }

// GGX specular with F0 and a Lambert diffuse, as the scene shader's shade_pbr_f0.
inline V3 shade_pbr_f0_cpu(V3 n, V3 v, V3 l, V3 color, double intensity, V3 diffuse_color, V3 f0, double roughness) {
    const double pi = 3.14159265;
    double nl = dot(n, l);
    if (nl <= 0 || intensity <= 0) return {0, 0, 0};
    double nv = std::max(dot(n, v), 1e-4);
    V3 h = normalize(l + v);
    double nh = std::max(dot(n, h), 0.0), vh = std::max(dot(v, h), 0.0);
    double alpha = std::max(roughness * roughness, 0.001), a2 = alpha * alpha;
    double k = nh * nh * (a2 - 1) + 1;
    double d = a2 / (pi * k * k);
    double vis =
        0.5 / std::max(nl * std::sqrt(nv * nv * (1 - a2) + a2) + nv * std::sqrt(nl * nl * (1 - a2) + a2), 1e-5);
    V3 f = f0 + (V3{1, 1, 1} - f0) * std::pow(1 - vh, 5.0);
    V3 spec = f * (d * vis);
    spec = spec * (1.0 / (1.0 + luma(spec) / 4.0));
    V3 diffuse = (V3{1, 1, 1} - f) * diffuse_color * (1.0 / pi);
    return (diffuse + spec) * color * (intensity * nl);
}

// The path-tracing kernel's term of one light direction (times n.l): a Burley diffuse between
// two Schlick transmissions and a GGX specular.
inline V3 pt_light_terms_cpu(V3 n, V3 v, V3 l, V3 base, double rough, double metal) {
    const double pi = 3.14159265;
    const double nl = std::max(dot(n, l), 0.0);
    if (nl <= 0) return {0, 0, 0};
    const V3 h = normalize(v + l);
    const V3 f0 = V3{0.04, 0.04, 0.04} * (1 - metal) + base * metal;
    const auto schlick = [&](double c) {
        const double m = std::clamp(1 - c, 0.0, 1.0);
        return f0 + (V3{1, 1, 1} - f0) * (m * m * m * m * m);
    };
    const double nv = std::max(dot(n, v), 1e-4), vh = std::max(dot(v, h), 1e-4);
    const double nh = std::max(dot(n, h), 0.0), lh = std::max(dot(l, h), 0.0);
    const double a = std::max(rough * rough, 1e-3), a2 = a * a;
    const double fd90 = 0.5 + 2 * lh * lh * rough;
    const double burley = (1 + (fd90 - 1) * std::pow(1 - nl, 5.0)) * (1 + (fd90 - 1) * std::pow(1 - nv, 5.0)) *
                          (1 + (1 / 1.51 - 1) * rough) / pi;
    const V3 diffuse = base * (1 - metal) * (V3{1, 1, 1} - schlick(nv)) * (V3{1, 1, 1} - schlick(nl)) * (burley * nl);
    const double k = nh * nh * (a2 - 1) + 1;
    const double d = a2 / (pi * k * k);
    const double vis = 0.5 / (nl * std::sqrt(nv * nv * (1 - a2) + a2) + nv * std::sqrt(nl * nl * (1 - a2) + a2) + 1e-6);
    return diffuse + schlick(vh) * (d * vis * nl);
}

}  // namespace alder::pbr_reference
