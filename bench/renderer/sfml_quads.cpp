// The renderer bench's quad workload drawn with an sf::VertexArray, for comparison: per frame N
// textured 32 x 32 quads from one 256 x 256 texture into an 800 x 600 window, rebuilt, drawn and
// displayed, with vsync off and no frame limit. Prints wall and process CPU milliseconds per frame.
// Each count is measured with the texture smooth (bilinear) and not (nearest).
// Options: --quads N (repeatable; default 1000 and 10000), --frames F (200), --warmup W (20).
#include <SFML/Graphics.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Same positions and source cells as the engine bench's fill().
void fill(sf::VertexArray& va, long n) {
    va.resize(size_t(n) * 4);
    for (long i = 0; i < n; ++i) {
        const float x = float((i * 37) % 768);
        const float y = float((i * 53) % 568);
        const float sx = float((i % 8) * 32);
        const float sy = float(((i / 8) % 8) * 32);
        sf::Vertex* q = &va[size_t(i) * 4];
        q[0] = sf::Vertex({x, y}, sf::Color::White, {sx, sy});
        q[1] = sf::Vertex({x + 32, y}, sf::Color::White, {sx + 32, sy});
        q[2] = sf::Vertex({x + 32, y + 32}, sf::Color::White, {sx + 32, sy + 32});
        q[3] = sf::Vertex({x, y + 32}, sf::Color::White, {sx, sy + 32});
    }
}

bool frame(sf::RenderWindow& window, sf::VertexArray& va, const sf::Texture& texture, long n) {
    sf::Event event;
    while (window.pollEvent(event)) {
        if (event.type == sf::Event::Closed) return false;
    }
    window.clear(sf::Color::Black);
    fill(va, n);
    window.draw(va, &texture);
    window.display();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> counts;
    long frames = 200, warmup = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const long v = std::atol(argv[i + 1]);
        if (!std::strcmp(argv[i], "--quads") && v > 0)
            counts.push_back(v);
        else if (!std::strcmp(argv[i], "--frames") && v > 0)
            frames = v;
        else if (!std::strcmp(argv[i], "--warmup") && v >= 0)
            warmup = v;
        else {
            std::fprintf(stderr, "sfml_quads_bench: bad option %s %s\n", argv[i], argv[i + 1]);
            return 2;
        }
    }
    if (counts.empty()) counts = {1000, 10000};

    sf::RenderWindow window(sf::VideoMode(800, 600), "SFML quads bench", sf::Style::Titlebar | sf::Style::Close);
    if (!window.isOpen()) {
        std::fprintf(stderr, "sfml_quads_bench: no window\n");
        return 1;
    }
    window.setVerticalSyncEnabled(false);
    window.setFramerateLimit(0);

    std::vector<sf::Uint8> pixels(256 * 256 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = sf::Uint8(i * 7);
    sf::Texture texture;
    if (!texture.create(256, 256)) {
        std::fprintf(stderr, "sfml_quads_bench: texture not created\n");
        return 1;
    }
    texture.update(pixels.data());

    // GL entry points through the context, so no GL headers or library are needed here.
    using GetString = const unsigned char* (*)(unsigned);
    using Finish = void (*)();
    auto get_string = reinterpret_cast<GetString>(sf::Context::getFunction("glGetString"));
    auto finish = reinterpret_cast<Finish>(sf::Context::getFunction("glFinish"));
    if (!finish) {
        std::fprintf(stderr, "sfml_quads_bench: no glFinish\n");
        return 1;
    }
    const unsigned char* gl_renderer = get_string ? get_string(0x1F01) : nullptr;  // GL_RENDERER
    std::printf("GL renderer: %s\n", gl_renderer ? reinterpret_cast<const char*>(gl_renderer) : "(unknown)");
    std::printf("%-8s %-8s %8s %12s %12s\n", "quads", "filter", "frames", "wall ms/f", "cpu ms/f");
    sf::VertexArray va(sf::Quads);
    for (long n : counts) {
        for (bool smooth : {true, false}) {
            texture.setSmooth(smooth);
            for (long f = 0; f < warmup; ++f) {
                if (!frame(window, va, texture, n)) return 0;
            }
            finish();
            const double w0 = wall_ms(), c0 = cpu_ms();
            for (long f = 0; f < frames; ++f) {
                if (!frame(window, va, texture, n)) return 0;
            }
            finish();  // nothing left queued in the timed frames
            const double w1 = wall_ms(), c1 = cpu_ms();
            std::printf("%-8ld %-8s %8ld %12.3f %12.3f\n", n, smooth ? "smooth" : "nearest", frames,
                        (w1 - w0) / double(frames), (c1 - c0) / double(frames));
            std::fflush(stdout);
        }
    }
    return 0;
}
