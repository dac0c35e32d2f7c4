// Builds the sprite atlas PNG from its text description (palette + 16 x 16 cells).
// Palette colours are the colours meant for the screen; the engine samples texels as stored and
// writes them to an sRGB target, so each channel is stored as the linear-light byte the screen
// shows nearest to it. A colour that cannot be shown within 3/255 is refused.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Rgba {
    unsigned char r, g, b, a;
};

// What an sRGB target shows for a stored byte that the engine samples as it is.
double shown(int stored) {
    const double l = stored / 255.0;
    const double e = l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
    return e * 255.0;
}

// The stored byte the screen shows nearest to channel value c, and how far off that is. Dark
// values are coarse in eight linear bits: below about 40 the steps are several values apart.
unsigned char to_linear(int c, double& off) {
    int best = 0;
    for (int v = 1; v < 256; ++v)
        if (std::fabs(shown(v) - c) < std::fabs(shown(best) - c)) best = v;
    off = std::fabs(std::lround(shown(best)) - c);
    return static_cast<unsigned char>(best);
}

constexpr double kShownTolerance = 3;  // per channel, of 255

int fail(const std::string& where, int line, const std::string& why) {
    std::fprintf(stderr, "%s:%d: %s\n", where.c_str(), line, why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_atlas <atlas.txt> <atlas.png>\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) return fail(argv[1], 0, "cannot open");

    int width = 0, height = 0;
    std::map<char, Rgba> palette{{'.', Rgba{0, 0, 0, 0}}};
    std::vector<unsigned char> pixels;
    std::string line;
    int lineno = 0;
    int cell_x = -1, cell_y = -1, cell_row = 16;

    while (std::getline(in, line)) {
        ++lineno;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (cell_row < 16) {
            if (line.size() != 16) return fail(argv[1], lineno, "cell rows have 16 characters");
            for (int x = 0; x < 16; ++x) {
                auto it = palette.find(line[x]);
                if (it == palette.end()) return fail(argv[1], lineno, std::string("unknown colour '") + line[x] + "'");
                size_t at = (static_cast<size_t>(cell_y + cell_row) * width + cell_x + x) * 4;
                pixels[at + 0] = it->second.r;
                pixels[at + 1] = it->second.g;
                pixels[at + 2] = it->second.b;
                pixels[at + 3] = it->second.a;
            }
            ++cell_row;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "size") {
            words >> width >> height;
            if (width <= 0 || height <= 0 || width % 16 || height % 16)
                return fail(argv[1], lineno, "size must be positive multiples of 16");
            pixels.assign(static_cast<size_t>(width) * height * 4, 0);
        } else if (word == "palette") {
            std::string key;
            int r = 0, g = 0, b = 0, a = 255;
            words >> key >> r >> g >> b;
            if (!(words >> a)) a = 255;
            if (key.size() != 1 || key == ".")
                return fail(argv[1], lineno, "palette keys are one character other than '.'");
            double off_r = 0, off_g = 0, off_b = 0;
            const Rgba c{to_linear(r, off_r), to_linear(g, off_g), to_linear(b, off_b), static_cast<unsigned char>(a)};
            if (std::fmax(off_r, std::fmax(off_g, off_b)) > kShownTolerance)
                return fail(argv[1], lineno,
                            "palette '" + key + "' cannot be shown within 3/255; the nearest is " +
                                std::to_string(std::lround(shown(c.r))) + " " +
                                std::to_string(std::lround(shown(c.g))) + " " +
                                std::to_string(std::lround(shown(c.b))));
            palette[key[0]] = c;
        } else if (word == "cell") {
            words >> cell_x >> cell_y;
            if (pixels.empty()) return fail(argv[1], lineno, "size comes before the first cell");
            if (cell_x < 0 || cell_y < 0 || cell_x % 16 || cell_y % 16 || cell_x + 16 > width || cell_y + 16 > height)
                return fail(argv[1], lineno, "cell outside the atlas grid");
            cell_row = 0;
        } else {
            return fail(argv[1], lineno, "unknown line: " + line);
        }
    }
    if (cell_row < 16) return fail(argv[1], lineno, "last cell is incomplete");
    if (!stbi_write_png(argv[2], width, height, 4, pixels.data(), width * 4)) return fail(argv[2], 0, "cannot write");
    return 0;
}
