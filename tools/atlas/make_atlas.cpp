// Builds the sprite atlas PNG from its text description (palette + 16 x 16 cells).
// Palette colours are the colours meant for the screen; the engine samples texels as stored and
// writes them to an sRGB target, so each channel is stored as its linear-light value.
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

unsigned char to_linear(int c) {
    double s = c / 255.0;
    double l = s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    return static_cast<unsigned char>(std::lround(l * 255.0));
}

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
            if (key.size() != 1 || key == ".") return fail(argv[1], lineno, "palette keys are one character other than '.'");
            palette[key[0]] = Rgba{to_linear(r), to_linear(g), to_linear(b), static_cast<unsigned char>(a)};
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
    if (!stbi_write_png(argv[2], width, height, 4, pixels.data(), width * 4))
        return fail(argv[2], 0, "cannot write");
    return 0;
}
