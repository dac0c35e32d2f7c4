// One frame of play through the frame function with full pools: 30 enemies, 100 collectibles
// and 200 particles, on the fake natives (which record every draw call).
#include <benchmark/benchmark.h>

#include "fake_natives.hpp"
#include "frame.hpp"
#include "gameplay/gameplay.hpp"
#include "level.hpp"
#include "state.hpp"

namespace {

std::string benchLevel() {
    std::string text = "w:120\nh:20\ns:3,16\n";
    for (int r = 0; r < 20; ++r) {
        text += "t:";
        for (int c = 0; c < 120; ++c) text += std::string(r >= 18 ? "1" : (r == 12 && c % 7 < 3 ? "7" : "0")) + ",";
        text += "\n";
    }
    text += "e:";
    for (int i = 0; i < 30; ++i) text += std::to_string(1 + i % 5) + "," + std::to_string(10 + i * 3) + ",17;";
    text += "\ne:";
    for (int i = 0; i < 100; ++i) text += std::to_string(10 + i % 3) + "," + std::to_string(i) + ",5;";
    return text + "\n";
}

void setUp() {
    fake::reset();
    aj::resetGameState();
    aj::buildGammaTable();
    aj::setPlatformFlags(3);
    aj::atlas = 1;
    aj::hudAtlas = 1;
    aj::loadLevelFromString(benchLevel());
    aj::resetPlayer();
    aj::game.screen = aj::PLAYING;
}

void BM_FrameOfPlay(benchmark::State& state) {
    setUp();
    int live = 0;
    for (int i = 0; i < aj::ENEMY_SLOTS; ++i) live += aj::enemyAlive[i] >= 0.5;
    if (live != aj::ENEMY_SLOTS) state.SkipWithError("the level did not fill the enemy pool");
    for (auto _ : state) {
        // Keep every pool full: particles that never age out, the player far from the items.
        for (int i = 0; i < aj::PARTICLE_SLOTS; ++i) {
            aj::partLife[i] = 1e9;
            aj::partMaxLife[i] = 2e9;
            aj::partSize[i] = 3;
        }
        aj::player.invulnerable = 1;
        aj::update(1.0 / 60.0);
        aj::game.screen = aj::PLAYING;
        benchmark::DoNotOptimize(fake::state().calls.size());
        fake::state().calls.clear();
    }
}
BENCHMARK(BM_FrameOfPlay)->Unit(benchmark::kMicrosecond);

}  // namespace
