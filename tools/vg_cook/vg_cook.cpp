// Build-time cook of the virtual-geometry demo mesh: an icosphere subdivided N times (8 by default:
// 1,310,720 triangles) with deterministic radial bumps, written as an "ALVG" archive.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/virtual_geometry/cook.hpp"

namespace {

// A smooth, deterministic height field over the unit sphere, in [-1, 1].
float bump(float x, float y, float z) {
    // Each product stays within -0.5 to 0.5, which keeps the sum inside [-1, 1].
    return 0.5f * std::sin(7.0f * x + 1.3f) * std::sin(9.0f * y + 0.7f) * std::sin(11.0f * z + 2.1f) +
           0.5f * std::sin(23.0f * x - 17.0f * y + 0.4f) * std::cos(19.0f * z + 5.0f * x);
}

// Area-weighted face normals summed per vertex.
std::vector<float> vertex_normals(const std::vector<float>& p, const std::vector<uint32_t>& idx) {
    std::vector<float> n(p.size(), 0.0f);
    for (size_t t = 0; t + 2 < idx.size(); t += 3) {
        const float* a = &p[3 * idx[t]];
        const float* b = &p[3 * idx[t + 1]];
        const float* c = &p[3 * idx[t + 2]];
        const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const float f[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        // The cross product's length is twice the triangle's area, so adding it unnormalised gives
        // larger faces more weight.
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 3; ++i) n[3 * idx[t + k] + i] += f[i];
    }
    for (size_t i = 0; i < n.size(); i += 3) {
        const float l = std::sqrt(n[i] * n[i] + n[i + 1] * n[i + 1] + n[i + 2] * n[i + 2]);
        // A vertex whose sum is zero, such as one no triangle uses, takes its own position as
        // normal, avoiding a division by zero. That points away from the origin but is not
        // rescaled to unit length.
        for (int k = 0; k < 3; ++k) n[i + k] = l > 0.0f ? n[i + k] / l : p[i + k];
    }
    return n;
}

}  // namespace

// Displaces the sphere, derives normals, cooks the mesh and writes the archive. Returns 2 for bad
// arguments and 1 when cooking or writing fails.
int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: vg_cook OUT.alvg [subdivisions]\n");
        return 2;
    }
    const std::string out = argv[1];
    // Each subdivision splits a triangle into four: 20 * 4^8 = 1,310,720 by default, and 5,242,880
    // at the limit of 9.
    const long subdivisions = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 8;
    if (subdivisions < 0 || subdivisions > 9) {
        std::fprintf(stderr, "vg_cook: subdivisions must be 0 to 9\n");
        return 2;
    }
    alder::VirtualSourceMesh mesh = alder::virtual_icosphere(uint32_t(subdivisions));
    for (size_t i = 0; i < mesh.positions.size(); i += 3) {
        float* p = &mesh.positions[i];
        // The radius ends up between 0.97 and 1.03. It is computed once from the undisplaced
        // point, before the loop below overwrites the coordinates.
        const float r = 1.0f + 0.03f * bump(p[0], p[1], p[2]);
        for (int k = 0; k < 3; ++k) p[k] *= r;
    }
    // Normals must follow the displacement, since they are taken from the bumped triangles.
    mesh.normals = vertex_normals(mesh.positions, mesh.indices);
    auto cooked = alder::virtual_cook_mesh(
        {.positions = mesh.positions, .normals = mesh.normals, .indices = mesh.indices, .group_clusters = 32, .quantise = true,
         .normal_tolerance = 2.0f});
    if (!cooked) {
        std::fprintf(stderr, "vg_cook: %s\n", cooked.error().message().c_str());
        return 1;
    }
    const std::vector<uint8_t> bytes = alder::virtual_archive_bytes(*cooked);
    const std::string tmp = out + ".part";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    // The order matters: closing flushes buffered data and can still report a write error, so the
    // rename to the final name happens only after a complete write.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0 ||
        std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::fprintf(stderr, "vg_cook: cannot write %s\n", out.c_str());
        return 1;
    }
    // The root range is half-open, so end - first is the count printed below.
    const alder::VirtualRootRange roots = cooked->archive.roots.begin()->second;
    std::printf("vg_cook: %zu triangles, %zu clusters (%u roots at level %u), %zu pages, %zu bytes -> %s\n",
                mesh.indices.size() / 3, cooked->archive.clusters.size(), roots.end - roots.first,
                cooked->entries[roots.first].page_lod_counts[1], cooked->archive.pages.size(), bytes.size(), out.c_str());
    return 0;
}
