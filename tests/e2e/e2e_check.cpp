// Checks on what a real run of the game left behind.
//   e2e_check title <english.png> <shot.png>
//     The title screen's text lines carry ink, differ from English, and show no row of
//     identical boxes (the missing-glyph picture) and no box-shaped glyphs.
//   e2e_check audio <run.f32> <rate> <channels> <menu.f32> <game.f32> <jump.f32> <title_end> <play>
//                   <jump_down> <jump_seen>
//     <run.f32> is the disk driver's interleaved float output; the tracks are mono floats at the
//     same rate; the last four are byte offsets into the run file: before the first key, once the
//     level has started, before the jump key went down and once a frame had read it. Before the
//     first key the mix is the menu track, after the level starts the game track, and the jump
//     sound starts between the jump key's two offsets. Stretches of digital silence, which the
//     device writes whenever the mixer falls behind on a loaded machine, are left out first, so
//     only audio the game mixed is compared.
//   e2e_check audio-length <run.f32> <channels>
//     Prints how many frames the run file holds with those stretches left out.
//   e2e_check colours <atlas.txt> <shot.png> <cell x,y>...
//     Every colour that fills at least 6 texels of one of the atlas cells is on the screen, within
//     3/255 per channel of the colour the atlas text gives, over at least twice as many pixels
//     (the sprites are drawn at twice their size).
//   e2e_check count <shot.png> <r> <g> <b> [<x> <y> <w> <h>]
//     Prints how many pixels (of the rectangle) lie within 3/255 per channel of the colour.
// Exit status 0 on success, 1 with a line on stdout naming what failed.
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void bad(const std::string& why) {
    std::printf("%s\n", why.c_str());
    std::exit(1);
}

// ---- title text ----

struct Image {
    int w = 0, h = 0;
    std::vector<float> lum;
    float at(int x, int y) const { return lum[size_t(y) * w + x]; }
};

Image load_png(const char* path) {
    int w, h, n;
    unsigned char* p = stbi_load(path, &w, &h, &n, 3);
    if (!p) bad(std::string("cannot read ") + path);
    Image im{w, h, std::vector<float>(size_t(w) * h)};
    for (size_t i = 0; i < im.lum.size(); ++i)
        im.lum[i] = 0.3f * p[3 * i] + 0.59f * p[3 * i + 1] + 0.11f * p[3 * i + 2];
    stbi_image_free(p);
    return im;
}

// Text is drawn lighter than the sky and hills behind it: a pixel is ink when it is clearly
// brighter than the darker part of its row neighbourhood.
std::vector<uint8_t> ink_mask(const Image& im, int y0, int y1) {
    std::vector<uint8_t> m(size_t(im.w) * (y1 - y0), 0);
    std::vector<float> win;
    for (int y = y0; y < y1; ++y) {
        for (int x = 0; x < im.w; ++x) {
            win.clear();
            for (int dx = -20; dx <= 20; ++dx) win.push_back(im.at(std::clamp(x + dx, 0, im.w - 1), y));
            std::nth_element(win.begin(), win.begin() + 8, win.end());
            m[size_t(y - y0) * im.w + x] = im.at(x, y) - win[8] > 8 ? 1 : 0;
        }
    }
    return m;
}

struct Cell {
    int x0, x1, y0, y1;  // inclusive ink bounds
};

// Glyph cells: runs of columns holding ink, split at empty columns.
std::vector<Cell> cells(const std::vector<uint8_t>& m, int w, int rows) {
    std::vector<Cell> out;
    auto column_ink = [&](int x) {
        for (int y = 0; y < rows; ++y)
            if (m[size_t(y) * w + x]) return true;
        return false;
    };
    for (int x = 0; x < w;) {
        if (!column_ink(x)) {
            ++x;
            continue;
        }
        Cell c{x, x, rows, -1};
        while (x < w && column_ink(x)) c.x1 = x++;
        for (int y = 0; y < rows; ++y)
            for (int cx = c.x0; cx <= c.x1; ++cx)
                if (m[size_t(y) * w + cx]) {
                    c.y0 = std::min(c.y0, y);
                    c.y1 = std::max(c.y1, y);
                }
        if (c.x1 - c.x0 >= 3 && c.y1 - c.y0 >= 5) out.push_back(c);  // skip dots and dashes
    }
    return out;
}

// Hollow rectangle: all four edges inked, inside empty.
bool box_shaped(const std::vector<uint8_t>& m, int w, const Cell& c) {
    auto ink = [&](int x, int y) { return m[size_t(y) * w + x] != 0; };
    auto edge_row = [&](int y) {
        int n = 0;
        for (int x = c.x0; x <= c.x1; ++x) n += ink(x, y) || ink(x, y + (y == c.y0 ? 1 : -1));
        return n >= 0.85 * (c.x1 - c.x0 + 1);
    };
    auto edge_col = [&](int x) {
        int n = 0;
        for (int y = c.y0; y <= c.y1; ++y) n += ink(x, y) || ink(x + (x == c.x0 ? 1 : -1), y);
        return n >= 0.85 * (c.y1 - c.y0 + 1);
    };
    if (!edge_row(c.y0) || !edge_row(c.y1) || !edge_col(c.x0) || !edge_col(c.x1)) return false;
    // Square corners, where round letters (o, D) have none.
    if (!ink(c.x0, c.y0) || !ink(c.x1, c.y0) || !ink(c.x0, c.y1) || !ink(c.x1, c.y1)) return false;
    int inside = 0, area = 0;
    for (int y = c.y0 + 3; y <= c.y1 - 3; ++y)
        for (int x = c.x0 + 3; x <= c.x1 - 3; ++x) {
            inside += ink(x, y);
            ++area;
        }
    return area > 0 && inside <= 0.08 * area;
}

// Same size and nearly the same ink.
bool same_cell(const std::vector<uint8_t>& m, int w, const Cell& a, const Cell& b) {
    if (std::abs((a.x1 - a.x0) - (b.x1 - b.x0)) > 1 || std::abs((a.y1 - a.y0) - (b.y1 - b.y0)) > 1) return false;
    int both = 0, either = 0;
    for (int y = 0; y <= std::min(a.y1 - a.y0, b.y1 - b.y0); ++y)
        for (int x = 0; x <= std::min(a.x1 - a.x0, b.x1 - b.x0); ++x) {
            const bool p = m[size_t(a.y0 + y) * w + a.x0 + x], q = m[size_t(b.y0 + y) * w + b.x0 + x];
            both += p && q;
            either += p || q;
        }
    return either > 0 && both >= 0.85 * either;
}

int check_title(const char* english_path, const char* shot_path) {
    const Image en = load_png(english_path), im = load_png(shot_path);
    if (en.w != im.w || en.h != im.h) bad("screenshots differ in size");
    const double s = std::min(im.w, im.h) / 600.0;
    struct Line {
        const char* name;
        double top, size;
        bool compare;
    };
    // The subtitle, both menu entries and the key hint; the selected entry pulses, so it is
    // not compared with English.
    const Line lines[] = {{"subtitle", 190, 20, true},
                          {"first entry", 300, 30, false},
                          {"second entry", 350, 30, true},
                          {"hint", 540, 16, true}};
    long differing = 0;
    for (const Line& line : lines) {
        const int y0 = int(std::floor(line.top * s)) - 4;
        const int y1 = std::min(im.h, int(std::floor(line.top * s + line.size * s * 1.3)) + 4);
        const auto m = ink_mask(im, y0, y1);
        long inked = 0;
        for (uint8_t v : m) inked += v;
        if (inked < 40) bad(std::string("no text drawn in the ") + line.name);
        if (line.compare) {
            const auto e = ink_mask(en, y0, y1);
            for (size_t i = 0; i < m.size(); ++i) differing += m[i] != e[i];
        }
        const auto cs = cells(m, im.w, y1 - y0);
        // Missing glyphs all draw the same picture, so they show as repeats a cell or two apart
        // (a box may fall apart into its two sides).
        int boxes = 0, repeats = 0;
        for (size_t i = 0; i < cs.size(); ++i) {
            boxes += box_shaped(m, im.w, cs[i]);
            const bool next = i + 1 < cs.size() && same_cell(m, im.w, cs[i], cs[i + 1]);
            repeats += next || (i + 2 < cs.size() && same_cell(m, im.w, cs[i], cs[i + 2]));
        }
        std::printf("%s: %zu cells, %d boxes, %d repeats\n", line.name, cs.size(), boxes, repeats);
        if (boxes >= 2) bad(std::string(line.name) + ": " + std::to_string(boxes) + " box-shaped glyphs");
        if (repeats >= 3)
            bad(std::string(line.name) + ": " + std::to_string(repeats) + " glyphs repeat the same picture");
    }
    if (differing < 150) bad("the title's texts look like English (" + std::to_string(differing) + " pixels differ)");
    std::printf("title texts ok (%ld ink pixels differ from English)\n", differing);
    return 0;
}

// ---- audio ----

std::vector<float> read_floats(const char* path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) bad(std::string("cannot read ") + path);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
    std::vector<float> v(bytes.size() / 4);
    std::copy_n(bytes.data(), v.size() * 4, reinterpret_cast<char*>(v.data()));
    return v;
}

void fft(std::vector<std::complex<double>>& a, bool inverse) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = 2 * M_PI / double(len) * (inverse ? 1 : -1);
        const std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; ++k, w *= wl) {
                const auto u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
    if (inverse)
        for (auto& x : a) x /= double(n);
}

struct Match {
    double ncc = 0;  // normalised cross-correlation at the best lag
    long lag = 0;    // offset of the pattern within the signal
};

// Best normalised correlation of `pattern` against every window of `signal` whose start lies
// in [from, to).
Match best_match(const std::vector<float>& signal, const std::vector<float>& pattern, long from, long to) {
    from = std::max(0L, from);
    to = std::min(to, long(signal.size()) - long(pattern.size()) + 1);
    if (to <= from || pattern.empty()) return {};
    const size_t span = size_t(to - from) + pattern.size() - 1;  // windows start below to
    size_t n = 1;
    while (n < span + pattern.size()) n <<= 1;
    std::vector<std::complex<double>> a(n), b(n);
    for (size_t i = 0; i < span; ++i) a[i] = signal[size_t(from) + i];
    double pe = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        b[i] = pattern[i];
        pe += double(pattern[i]) * pattern[i];
    }
    fft(a, false);
    fft(b, false);
    for (size_t i = 0; i < n; ++i) a[i] *= std::conj(b[i]);
    fft(a, true);
    std::vector<double> energy(span + 1, 0);
    for (size_t i = 0; i < span; ++i)
        energy[i + 1] = energy[i] + double(signal[size_t(from) + i]) * signal[size_t(from) + i];
    Match best;
    for (long k = 0; k < to - from; ++k) {
        const double e = energy[size_t(k) + pattern.size()] - energy[size_t(k)];
        if (e <= 1e-9 || pe <= 1e-12) continue;
        const double c = a[size_t(k)].real() / std::sqrt(e * pe);
        if (c > best.ncc) best = {c, from + k};
    }
    return best;
}

std::vector<float> slice(const std::vector<float>& v, long from, long count) {
    from = std::clamp(from, 0L, long(v.size()));
    count = std::clamp(count, 0L, long(v.size()) - from);
    return {v.begin() + from, v.begin() + from + count};
}

double rms(const std::vector<float>& v) {
    double e = 0;
    for (float x : v) e += double(x) * x;
    return v.empty() ? 0 : std::sqrt(e / double(v.size()));
}

// The run's frames mixed down to mono, without the device's stretches of digital silence (at
// least kGapFrames frames whose every sample is exactly 0). kept[i] is the number of frames kept
// before frame i of the file, so file offsets map onto the mixed-down signal.
constexpr size_t kGapFrames = 8;
struct Mixed {
    std::vector<float> mix;
    std::vector<long> kept;
};

Mixed mixed_without_gaps(const std::vector<float>& raw, int channels) {
    const size_t frames = raw.size() / size_t(channels);
    std::vector<uint8_t> silent(frames, 0);
    for (size_t i = 0; i < frames; ++i) {
        bool zero = true;
        for (int c = 0; c < channels; ++c) zero = zero && raw[i * size_t(channels) + size_t(c)] == 0.0f;
        silent[i] = zero ? 1 : 0;
    }
    Mixed m;
    m.kept.assign(frames + 1, 0);
    size_t i = 0;
    while (i < frames) {
        size_t j = i;
        while (j < frames && silent[j] == silent[i]) ++j;
        const bool gap = silent[i] && j - i >= kGapFrames;
        for (size_t k = i; k < j; ++k) {
            m.kept[k] = long(m.mix.size());
            if (gap) continue;
            double sum = 0;
            for (int c = 0; c < channels; ++c) sum += raw[k * size_t(channels) + size_t(c)];
            m.mix.push_back(float(sum / channels));
        }
        i = j;
    }
    m.kept[frames] = long(m.mix.size());
    return m;
}

int audio_length(char** argv) {
    const int channels = std::atoi(argv[1]);
    if (channels < 1) bad("bad channel count");
    std::printf("%zu\n", mixed_without_gaps(read_floats(argv[0]), channels).mix.size());
    return 0;
}

int check_audio(char** argv) {
    const std::vector<float> raw = read_floats(argv[0]);
    const double rate = std::atof(argv[1]);
    const int channels = std::atoi(argv[2]);
    if (channels < 1 || rate < 8000) bad("bad channel count or rate");
    const std::vector<float> menu = read_floats(argv[3]), game = read_floats(argv[4]), jump = read_floats(argv[5]);
    const Mixed run = mixed_without_gaps(raw, channels);
    const std::vector<float>& mix = run.mix;
    const long bytes_per_frame = 4L * channels;
    const auto at = [&](const char* bytes) {
        const long frame = std::clamp(std::atol(bytes) / bytes_per_frame, 0L, long(run.kept.size()) - 1);
        return run.kept[size_t(frame)];
    };
    const long title_end = at(argv[6]), play = at(argv[7]), jump_at = at(argv[8]), jump_seen = at(argv[9]);
    std::printf("mixed audio at the marks: title end %ld, level start %ld, jump key %ld to %ld (of %zu frames)\n",
                title_end, play, jump_at, jump_seen, mix.size());
    const long sec = long(rate);
    if (long(mix.size()) < jump_seen + sec / 2) bad("the audio file ends before the jump");

    // Title: one second before the first key.
    const auto title = slice(mix, title_end - sec - sec / 4, sec);
    if (rms(title) < 1e-3) bad("silence on the title screen");
    const long whole = long(std::max(menu.size(), game.size()));
    const Match title_menu = best_match(menu, title, 0, whole), title_game = best_match(game, title, 0, whole);
    std::printf("title: rms %.4f, menu track %.3f, game track %.3f\n", rms(title), title_menu.ncc, title_game.ncc);
    if (title_menu.ncc < 0.6 || title_menu.ncc < title_game.ncc + 0.3) bad("the title does not play the menu track");

    // Play: the second that ends 1.5 s before the jump, well after the level-start key even when a
    // loaded machine handles that key late (but never before half a second after it).
    const long play_from = std::max(play + sec / 2, jump_at - sec * 5 / 2);
    const auto played = slice(mix, play_from, std::min(sec, jump_at - sec * 3 / 2 - play_from));
    if (long(played.size()) < sec / 2) bad("too little audio between level start and jump");
    const Match play_game = best_match(game, played, 0, whole), play_menu = best_match(menu, played, 0, whole);
    std::printf("play: rms %.4f, game track %.3f (at %.2f s), menu track %.3f\n", rms(played), play_game.ncc,
                double(play_game.lag) / rate, play_menu.ncc);
    if (play_game.ncc < 0.6 || play_game.ncc < play_menu.ncc + 0.3) bad("the level does not play the game track");

    // Take the game track out of the mix (least-squares gain), then look for the jump sound in
    // what is left, near the key press and, for contrast, a second before it.
    const long track_at = play_game.lag - play_from;  // track sample = mix sample + track_at
    double num = 0, den = 0;
    for (long i = play_from; i < play_from + long(played.size()); ++i) {
        num += double(mix[size_t(i)]) * game[size_t(i + track_at)];
        den += double(game[size_t(i + track_at)]) * game[size_t(i + track_at)];
    }
    const double gain = den > 0 ? num / den : 0;
    std::vector<float> rest(mix.size(), 0.0f);
    for (long i = 0; i < long(mix.size()); ++i) {
        const long t = i + track_at;
        rest[size_t(i)] =
            mix[size_t(i)] - (i >= play && t >= 0 && t < long(game.size()) ? float(gain * game[size_t(t)]) : 0.0f);
    }
    // The sound starts in the frame that read the key; the file grows a little behind the mixer.
    const Match near = best_match(rest, jump, jump_at - sec / 20, jump_seen + sec * 3 / 10);
    const Match before = best_match(rest, jump, jump_at - sec * 3 / 2, jump_at - sec * 6 / 10);
    std::printf("jump: %.3f at %+.0f ms from the key, %.3f a second before\n", near.ncc,
                double(near.lag - jump_at) * 1000 / rate, before.ncc);
    if (near.ncc < 0.6 || before.ncc > 0.4) bad("the jump sound does not start at the jump key");
    return 0;
}

// ---- colours ----

struct Rgb8 {
    int w = 0, h = 0;
    std::vector<unsigned char> p;
};

Rgb8 load_rgb(const char* path) {
    int w, h, n;
    unsigned char* data = stbi_load(path, &w, &h, &n, 3);
    if (!data) bad(std::string("cannot read ") + path);
    Rgb8 im{w, h, std::vector<unsigned char>(data, data + size_t(w) * h * 3)};
    stbi_image_free(data);
    return im;
}

long count_near(const Rgb8& im, const int rgb[3], int x0, int y0, int w, int h) {
    long n = 0;
    for (int y = std::max(0, y0); y < std::min(im.h, y0 + h); ++y)
        for (int x = std::max(0, x0); x < std::min(im.w, x0 + w); ++x) {
            const unsigned char* q = &im.p[(size_t(y) * im.w + x) * 3];
            if (std::abs(q[0] - rgb[0]) <= 3 && std::abs(q[1] - rgb[1]) <= 3 && std::abs(q[2] - rgb[2]) <= 3) ++n;
        }
    return n;
}

int check_colours(int argc, char** argv) {
    std::ifstream in(argv[0]);
    if (!in) bad(std::string("cannot read ") + argv[0]);
    const Rgb8 shot = load_rgb(argv[1]);
    std::vector<std::array<int, 3>> palette(256, std::array<int, 3>{-1, -1, -1});
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (const std::string& line : lines) {
        char key = 0;
        int r, g, b;
        if (std::sscanf(line.c_str(), "palette %c %d %d %d", &key, &r, &g, &b) == 4)
            palette[static_cast<unsigned char>(key)] = {r, g, b};
    }
    int failures = 0;
    for (int a = 2; a < argc; ++a) {
        int cx = -1, cy = -1;
        if (std::sscanf(argv[a], "%d,%d", &cx, &cy) != 2) bad(std::string("not a cell: ") + argv[a]);
        size_t at = 0;
        for (; at < lines.size(); ++at) {
            int x, y;
            if (std::sscanf(lines[at].c_str(), "cell %d %d", &x, &y) == 2 && x == cx && y == cy) break;
        }
        if (at + 16 >= lines.size()) bad(std::string("no cell ") + argv[a] + " in the atlas text");
        std::vector<long> texels(256, 0);
        for (size_t r = at + 1; r <= at + 16; ++r)
            for (char c : lines[r])
                if (c != '.') ++texels[static_cast<unsigned char>(c)];
        for (int c = 0; c < 256; ++c) {
            if (texels[size_t(c)] < 6) continue;
            const std::array<int, 3>& want = palette[size_t(c)];
            if (want[0] < 0) bad(std::string("colour '") + char(c) + "' has no palette line");
            const long seen = count_near(shot, want.data(), 0, 0, shot.w, shot.h);
            std::printf("cell %s colour '%c' %d %d %d: %ld texels, %ld pixels on screen\n", argv[a], char(c), want[0],
                        want[1], want[2], texels[size_t(c)], seen);
            if (seen < 2 * texels[size_t(c)]) ++failures;
        }
    }
    if (failures) bad(std::to_string(failures) + " atlas colours are not on the screen as the atlas gives them");
    return 0;
}

int count_colour(int argc, char** argv) {
    const Rgb8 shot = load_rgb(argv[0]);
    const int rgb[3] = {std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3])};
    int x = 0, y = 0, w = shot.w, h = shot.h;
    if (argc == 8) {
        x = std::atoi(argv[4]);
        y = std::atoi(argv[5]);
        w = std::atoi(argv[6]);
        h = std::atoi(argv[7]);
    }
    std::printf("%ld\n", count_near(shot, rgb, x, y, w, h));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "title" && argc == 4) return check_title(argv[2], argv[3]);
    if (mode == "audio" && argc == 12) return check_audio(argv + 2);
    if (mode == "audio-length" && argc == 4) return audio_length(argv + 2);
    if (mode == "colours" && argc >= 5) return check_colours(argc - 2, argv + 2);
    if (mode == "count" && (argc == 6 || argc == 10)) return count_colour(argc - 2, argv + 2);
    std::fprintf(
        stderr,
        "usage: e2e_check title <english.png> <shot.png> | audio <run.f32> <rate> "
        "<channels> <menu.f32> <game.f32> <jump.f32> <title_end> <play> <jump_down> <jump_seen> | audio-length "
        "<run.f32> <channels> | colours <atlas.txt> <shot.png> "
        "<x,y>... | count <shot.png> <r> <g> <b> [<x> <y> <w> <h>]\n");
    return 2;
}
