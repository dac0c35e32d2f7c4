/*
 * Measures how fast level text is parsed into the game's global tile and entity arrays. The text
 * is built once, loaded once outside the timed loop and checked against the expected counts, so a
 * loader that rejects or truncates it cannot pass as a fast one. Each timed iteration then loads
 * the same text over the state left by the load before, and throughput is given in bytes of text.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "level.hpp"
#include "state.hpp"

namespace {

// A well-formed 400 x 40 level: one "t" line per row and 100 entities over two "e" lines.
std::string bigLevel() {
    std::string text = "w:400\nh:40\ns:2,30\n";
    for (int r = 0; r < 40; ++r) {
        text += "t:";
        for (int c = 0; c < 400; ++c) {
            if (c) text += ',';
            // Rows 36 to 39 cycle through tiles 1 to 4. Above them tile 7 is sparse: row 0 has it
            // at columns 0, 11, 22 and so on.
            text += std::to_string(r >= 36 ? 1 + (c % 4) : (r * 7 + c) % 11 == 0 ? 7 : 0);
        }
        text += '\n';
    }
    for (int line = 0; line < 2; ++line) {
        text += "e:";
        for (int i = 0; i < 50; ++i) {
            const int n = line * 50 + i;
            // Every fifth entity takes a type from 1 to 9 and the rest take 10 to 12: n = 5 gives
            // 6, n = 7 gives 11.
            const int type = n % 5 == 0 ? 1 + n % 9 : 10 + n % 3;
            text += std::to_string(type) + "," + std::to_string(4 * n) + "," + std::to_string(34 - n % 6) + ";";
        }
        text += '\n';
    }
    return text + "e:20,398,34\n";
}

void BM_LoadLevel400x40(benchmark::State& state) {
    const std::string text = bigLevel();
    aj::loadLevelFromString(text);
    int entities = 0;
    for (double a : aj::enemyAlive) entities += a > 0.5;
    for (double a : aj::collActive) entities += a > 0.5;
    // 400 * 40 tiles, and 100 generated entities plus the closing one of type 20.
    if (aj::tiles.size() != 16000 || aj::tileCursor != 16000 || entities != 101) {
        state.SkipWithError("level did not load as built");
        return;
    }
    for (auto _ : state) {
        aj::loadLevelFromString(text);
        benchmark::DoNotOptimize(aj::tiles.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadLevel400x40)->Unit(benchmark::kMicrosecond);

}  // namespace
