/*
 * Integrates a spherical atmosphere on the CPU and uploads two lookup textures. The transmittance
 * table comes first: for a radius and zenith cosine it holds the light that survives the path to
 * the atmosphere's top or the ground. The multiple-scattering table depends on it, reading it
 * bilinearly for the sunlight that reaches points along 64 directions. Both bakes hand independent
 * rows to worker threads and join them in row order. Row functions and lookup share one mapping
 * from texel centres to radius and cosine, so a change to one must be made in the other.
 */
#include "engine/renderer/post/atmosphere_lut.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <system_error>
#include <thread>

#include "base/numeric.hpp"
#include "base/stop.hpp"
#include "base/half_float.hpp"

namespace alder {
namespace {

// Radii in kilometres. Their difference of 100 is written out as a literal in both row functions
// and in the bilinear lookup, so these values can't change alone.
constexpr double k_ground = 6360.0;
constexpr double k_top = 6460.0;
constexpr double k_rayleigh[3] = {0.005802, 0.013558, 0.0331};
constexpr double k_mie_scattering = 0.003996;
constexpr double k_mie_extinction = 0.00444;
constexpr double k_ozone[3] = {0.00065, 0.001881, 0.000085};

struct Medium {
    double extinction[3];
    double scattering[3];
};

// Rayleigh and Mie densities fall off exponentially with height, while ozone is a tent that peaks
// at 25 and reaches zero at 10 and 40; at 17.5 it is 0.5. The height is clamped at zero so that
// rounding just below the ground doesn't raise the density above its ground value.
Medium medium_at(double radius) {
    const double h = std::max(0.0, radius - k_ground);
    const double rayleigh = std::exp(-h / 8.0);
    const double mie = std::exp(-h / 1.2);
    const double ozone = std::max(0.0, 1.0 - std::abs(h - 25.0) / 15.0);
    Medium m{};
    for (int c = 0; c < 3; ++c) {
        m.scattering[c] = rayleigh * k_rayleigh[c] + mie * k_mie_scattering;
        // Ozone appears only here because it absorbs without scattering, and Mie extinction
        // exceeds Mie scattering by its absorbed share.
        m.extinction[c] = rayleigh * k_rayleigh[c] + mie * k_mie_extinction + ozone * k_ozone[c];
    }
    return m;
}

// Positive hit distance against a sphere of radius R, or a value ≤ 0 / NaN for no hit.
double sphere_hit(double r, double m, double big_r, bool* hit) {
    const double disc = r * r * (m * m - 1.0) + big_r * big_r;
    *hit = false;
    // The negated comparison also treats NaN as a miss.
    if (!(disc >= 0.0)) return 0.0;
    const double s = std::sqrt(disc);
    double t = -r * m - s;
    // When the near root isn't positive the ray starts inside or on the sphere, so the far root is
    // tried. From r = 6400 straight up to 6460, the roots are -12860 and 60, and 60 is taken.
    if (!(t > 0.0)) t = -r * m + s;
    *hit = t > 0.0;
    return t;
}

double clamp_mu(double v) { return std::clamp(v, -1.0, 1.0); }

void push_texel(HalfTable& out, const double rgb[3]) {
    for (int c = 0; c < 3; ++c) out.push_back(f32_to_f16(static_cast<float>(rgb[c])));
    // 0x3C00 is 1.0 as a half float.
    out.push_back(0x3C00);
}

// Splits the rows into contiguous blocks, one per worker, and concatenates the blocks in order, so
// the table doesn't depend on thread timing or worker count. The row function runs on several
// threads at once and must not write shared state.
template <typename RowFn>
HalfTable bake_rows(uint32_t rows, uint32_t workers, RowFn row_fn) {
    uint32_t n = workers;
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n == 0) n = 4;
    // Rounded up so that no row is left over. With 32 rows and 12 workers k is 3: worker 10 gets
    // rows 30 and 31, and worker 11 begins at 33, past its end of 32, and does nothing.
    const uint32_t k = (rows + n - 1) / n;
    // Sized before any thread starts and never resized while they run; each worker appends only to
    // its own slot, so no lock is needed.
    std::vector<std::vector<HalfTable>> slots(n);
    {
        std::vector<std::thread> threads;
        threads.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t begin = static_cast<uint64_t>(i) * k;
            const uint64_t end = std::min<uint64_t>(rows, static_cast<uint64_t>(i + 1) * k);
            try {
                threads.emplace_back([&slots, &row_fn, i, begin, end] {
                    for (uint64_t row = begin; row < end; ++row) slots[i].push_back(row_fn(static_cast<uint32_t>(row)));
                });
            } catch (const std::system_error&) {
                // Destroying a joinable thread terminates the program, and the running workers
                // still use the slots, so they are joined before stopping.
                for (auto& t : threads) t.join();
                stop("an atmosphere bake worker could not be started");
            }
        }
        for (auto& t : threads) t.join();
    }
    HalfTable table;
    for (auto& slot : slots)
        for (auto& row : slot) table.insert(table.end(), row.begin(), row.end());
    return table;
}

// The bilinear lookup over any texel source (half table or its float copy: the same values).
template <typename Fetch>
Rgb bilinear(uint32_t width, uint32_t height, double r, double mu, Fetch fetch) {
    // Subtracting 0.5 puts whole numbers at texel centres. With width 256 and mu = 0, x is 127.5,
    // an equal mix of columns 127 and 128.
    const double y = std::clamp((r - k_ground) / 100.0, 0.0, 1.0) * height - 0.5;
    const double x = std::clamp((mu + 1.0) / 2.0, 0.0, 1.0) * width - 0.5;
    const int64_t x0i = std::clamp<int64_t>(num::to_i64(std::floor(x)), 0, static_cast<int64_t>(width) - 1);
    const int64_t y0i = std::clamp<int64_t>(num::to_i64(std::floor(y)), 0, static_cast<int64_t>(height) - 1);
    const auto x0 = static_cast<uint32_t>(x0i);
    const auto y0 = static_cast<uint32_t>(y0i);
    // At the far edge both columns or rows are the same texel, so the lookup holds the edge value;
    // at the near edge the clamped fraction of 0 does the same.
    const uint32_t x1 = std::min(x0 + 1, width - 1);
    const uint32_t y1 = std::min(y0 + 1, height - 1);
    const double fx = std::clamp(x - x0, 0.0, 1.0);
    const double fy = std::clamp(y - y0, 0.0, 1.0);
    const Rgb t00 = fetch(x0, y0);
    const Rgb t10 = fetch(x1, y0);
    const Rgb t01 = fetch(x0, y1);
    const Rgb t11 = fetch(x1, y1);
    Rgb out{};
    for (int c = 0; c < 3; ++c) {
        const double a = t00[c] + (t10[c] - t00[c]) * fx;
        const double b = t01[c] + (t11[c] - t01[c]) * fx;
        out[c] = static_cast<float>(a + (b - a) * fy);
    }
    return out;
}

}  // namespace

double atmosphere_ray_length(double r, double m) {
    bool top_hit = false;
    bool ground_hit = false;
    const double top = sphere_hit(r, m, k_top, &top_hit);
    const double ground = sphere_hit(r, m, k_ground, &ground_hit);
    if (top_hit && ground_hit) {
        // std::min with a NaN depends on argument order, so the result is fixed here as the top
        // distance.
        if (std::isnan(top) || std::isnan(ground)) return top;
        // Looking straight down from 6400, the top sphere is 12860 away through the planet and the
        // ground is 40 away, so the ray ends at 40.
        return std::min(top, ground);
    }
    if (top_hit) return top;
    if (ground_hit) return ground;
    return 0.0;
}

HalfTable atmosphere_transmittance_row(uint32_t row, uint32_t width, uint32_t height) {
    HalfTable out;
    out.reserve(static_cast<size_t>(width) * 4);
    // Samples the centre of the row: row 0 of 64 lies at radius 6360.78125, which the lookup maps
    // back to exactly row 0.
    const double r = k_ground + 100.0 * (row + 0.5) / height;
    for (uint32_t x = 0; x < width; ++x) {
        const double mu = clamp_mu(2.0 * (x + 0.5) / width - 1.0);
        const double d = atmosphere_ray_length(r, mu);
        double depth[3] = {0, 0, 0};
        // With no path the depth stays zero and the transmittance is 1.
        if (d > 0.0) {
            const double step = d / 40.0;
            for (int k = 0; k < 40; ++k) {
                const double t = (k + 0.5) * step;
                // The law of cosines gives the radius of the point at distance t. The extinction
                // is taken at the middle of each of the 40 steps.
                const Medium med = medium_at(std::sqrt(t * t + r * r + 2.0 * r * mu * t));
                for (int c = 0; c < 3; ++c) depth[c] += med.extinction[c] * step;
            }
        }
        const double rgb[3] = {std::exp(-depth[0]), std::exp(-depth[1]), std::exp(-depth[2])};
        push_texel(out, rgb);
    }
    return out;
}

HalfTable atmosphere_multi_scattering_row(std::span<const uint16_t> transmittance, uint32_t t_width, uint32_t t_height,
                                          uint32_t row, uint32_t size) {
    constexpr double pi = std::numbers::pi;
    // Checked before the copy below, which indexes the span without bounds checks.
    if (t_width == 0 || t_height == 0 || transmittance.size() < static_cast<size_t>(t_width) * t_height * 4)
        stop("an atmosphere table lookup needs a table of width x height x 4 values");
    // The lookups read a float copy of the table: the same values without a conversion per tap.
    std::vector<Rgb> texels(static_cast<size_t>(t_width) * t_height);
    for (uint32_t y = 0; y < t_height; ++y)
        for (uint32_t x = 0; x < t_width; ++x)
            texels[static_cast<size_t>(y) * t_width + x] = atmosphere_lut_texel(transmittance, t_width, x, y);
    auto fetch = [&](uint32_t x, uint32_t y) { return texels[static_cast<size_t>(y) * t_width + x]; };
    HalfTable out;
    out.reserve(static_cast<size_t>(size) * 4);
    const double r = k_ground + 100.0 * (row + 0.5) / size;
    for (uint32_t x = 0; x < size; ++x) {
        const double mu_s = clamp_mu(2.0 * (x + 0.5) / size - 1.0);
        // The max keeps rounding from putting a negative number under the root.
        const double sin_s = std::sqrt(std::max(0.0, 1.0 - mu_s * mu_s));
        double l_total[3] = {0, 0, 0};
        double f_total[3] = {0, 0, 0};
        // Eight polar angles by eight azimuths, each taken at the middle of its interval.
        for (int i = 0; i < 8; ++i) {
            const double theta = (i + 0.5) * pi / 8.0;
            const double w = std::sin(theta) * (0.015625 * pi);
            const double cos_t = std::cos(theta);
            const double d = atmosphere_ray_length(r, cos_t);
            if (!(d > 0.0)) continue;  // a direction that meets nothing adds nothing
            // Along the ray nothing depends on the azimuth but the sun's angle: the steps'
            // radii, scattering and transmittance are shared by the eight azimuths.
            const double step = d / 20.0;
            struct Step {
                double t, rs, scattering[3], transmittance[3];
            };
            Step steps[20];
            double depth[3] = {0, 0, 0};
            for (int k = 0; k < 20; ++k) {
                Step& st = steps[k];
                st.t = (k + 0.5) * step;
                st.rs = std::sqrt(st.t * st.t + r * r + 2.0 * r * cos_t * st.t);
                const Medium med = medium_at(st.rs);
                for (int c = 0; c < 3; ++c) {
                    // The depth grows before it is used, so a step's stored transmittance includes
                    // the extinction of that step itself.
                    depth[c] += med.extinction[c] * step;
                    st.transmittance[c] = std::exp(-depth[c]);
                    st.scattering[c] = med.scattering[c];
                }
            }
            for (int j = 0; j < 8; ++j) {
                const double phi = (j + 0.5) * 2.0 * pi / 8.0;
                // Cosine between the ray and the sun: the dot product of their directions, with
                // the sun placed at azimuth zero.
                const double nu = std::cos(phi) * std::sin(theta) * sin_s + cos_t * mu_s;
                double l[3] = {0, 0, 0};
                double f[3] = {0, 0, 0};
                for (const Step& st : steps) {
                    // The sun's zenith cosine as seen from the step's point, whose own up
                    // direction has turned away from that of the start. The clamp absorbs
                    // rounding.
                    const double mu_p = clamp_mu((st.t * nu + r * mu_s) / st.rs);
                    const Rgb sun = bilinear(t_width, t_height, st.rs, mu_p, fetch);
                    for (int c = 0; c < 3; ++c) {
                        l[c] += sun[c] * st.transmittance[c] * st.scattering[c] * step;
                        // The same sum without the sun: the share of light scattered back along
                        // this ray, used below as the ratio between successive bounces.
                        f[c] += st.transmittance[c] * st.scattering[c] * step;
                    }
                }
                for (int c = 0; c < 3; ++c) {
                    l_total[c] += w * l[c];
                    f_total[c] += w * f[c];
                }
            }
        }
        double rgb[3];
        // Sums all further bounces as a geometric series, l / (1 - f): l = 0.02 and f = 0.6 give
        // 0.05. The floor of 0.05 limits the gain to 20 as f nears 1.
        for (int c = 0; c < 3; ++c) rgb[c] = std::max(0.0, l_total[c] / std::max(0.05, 1.0 - f_total[c]));
        push_texel(out, rgb);
    }
    return out;
}

HalfTable atmosphere_bake_transmittance(uint32_t width, uint32_t height, uint32_t workers) {
    return bake_rows(height, workers, [=](uint32_t row) { return atmosphere_transmittance_row(row, width, height); });
}

// The table is square, so size serves as row count and width. The workers are joined before
// returning, so the caller's transmittance data need only outlive this call.
HalfTable atmosphere_bake_multi_scattering(std::span<const uint16_t> transmittance, uint32_t t_width, uint32_t t_height,
                                           uint32_t size, uint32_t workers) {
    return bake_rows(size, workers, [=](uint32_t row) {
        return atmosphere_multi_scattering_row(transmittance, t_width, t_height, row, size);
    });
}

// Four halves per texel, rows one after another: x = 3, y = 2 at width 256 starts at element 2060.
// Alpha is skipped and nothing is bounds-checked, so callers must stay inside the table.
Rgb atmosphere_lut_texel(std::span<const uint16_t> table, uint32_t width, uint32_t x, uint32_t y) {
    const size_t i = (static_cast<size_t>(x) + static_cast<size_t>(y) * width) * 4;
    return {f16_to_f32(table[i]), f16_to_f32(table[i + 1]), f16_to_f32(table[i + 2])};
}

Rgb atmosphere_transmittance_sample(std::span<const uint16_t> table, uint32_t width, uint32_t height, double r,
                                    double mu) {
    // A zero side would also make width - 1 or height - 1 wrap in the lookup.
    if (width == 0 || height == 0 || table.size() < static_cast<size_t>(width) * height * 4)
        stop("an atmosphere table lookup needs a table of width x height x 4 values");
    return bilinear(width, height, r, mu,
                    [&](uint32_t x, uint32_t y) { return atmosphere_lut_texel(table, width, x, y); });
}

AtmosphereLuts atmosphere_luts_create(const gpu::Device& device, const gpu::Queue& queue) {
    AtmosphereLuts luts;
    auto make = [&](const char* label, uint32_t w, uint32_t h, const HalfTable& data) {
        gpu::TextureDescriptor desc;
        desc.label = label;
        desc.size = {w, h, 1};
        desc.format = gpu::TextureFormat::Rgba16Float;
        desc.usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst;
        gpu::Texture tex = device.create_texture(desc);
        gpu::TexelCopyTextureInfo dst;
        dst.texture = tex;
        // Sizes are in bytes: a half takes 2 and a texel 8, so a row of 256 texels is 2048 bytes.
        queue.write_texture(dst, data.data(), data.size() * 2, {0, w * 8, h}, {w, h, 1});
        return tex;
    };
    luts.transmittance = atmosphere_bake_transmittance(k_transmittance_width, k_transmittance_height);
    luts.transmittance_texture =
        make("atmosphere_transmittance_lut", k_transmittance_width, k_transmittance_height, luts.transmittance);
    luts.transmittance_view = luts.transmittance_texture.create_view();
    // Needs the finished transmittance table. This table stays local, as the result keeps only its
    // texture.
    const HalfTable ms = atmosphere_bake_multi_scattering(luts.transmittance, k_transmittance_width,
                                                          k_transmittance_height, k_multi_scattering_size);
    luts.multi_scattering_texture =
        make("atmosphere_multi_scattering_lut", k_multi_scattering_size, k_multi_scattering_size, ms);
    luts.multi_scattering_view = luts.multi_scattering_texture.create_view();
    gpu::SamplerDescriptor s;
    s.label = "atmosphere_lut_sampler";
    // Linear filtering blends neighbouring texels as the CPU lookup does.
    s.mag_filter = gpu::FilterMode::Linear;
    s.min_filter = gpu::FilterMode::Linear;
    s.mipmap_filter = gpu::MipmapFilterMode::Nearest;
    luts.sampler = device.create_sampler(s);
    return luts;
}

}  // namespace alder
