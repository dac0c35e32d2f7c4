// Shared set-up for the gameplay, HUD and menu tests: fresh game state on the fake natives,
// distinct sound and texture handles, and a tile grid drawn as text.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fake_natives.hpp"
#include "shared.hpp"
#include "state.hpp"

namespace aj_test {

inline constexpr double ATLAS = 7;
inline constexpr double SND_JUMP = 101, SND_COIN = 102, SND_STOMP = 103, SND_HURT = 104, SND_SPRING = 105,
                        SND_DEATH = 106, SND_GEM = 107, SND_COMPLETE = 108, SND_SELECT = 109;
inline constexpr double MUSIC_MENU = 201, MUSIC_GAME = 202;
inline constexpr double DT = 1.0 / 60.0;

// '.' empty, '#' solid (1), 'D' solid (2), '^' spikes (5), '~' lava (6), '=' one-way (7), 'f' flowers (8).
inline void setGrid(const std::vector<std::string>& rows) {
    aj::levelInfo.width = static_cast<double>(rows.at(0).size());
    aj::levelInfo.height = static_cast<double>(rows.size());
    aj::tiles.assign(rows.size() * rows[0].size(), 0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            double v = 0;
            switch (rows[r][c]) {
                case '#': v = 1; break;
                case 'D': v = 2; break;
                case '^': v = 5; break;
                case '~': v = 6; break;
                case '=': v = 7; break;
                case 'f': v = 8; break;
                default: break;
            }
            aj::tiles[r * rows[r].size() + c] = v;
        }
    }
}

// Number of sounds of one handle played since the last reset of the fake.
inline int played(double handle) {
    int n = 0;
    for (const fake::Call& c : fake::callsNamed("alder_play_sound"))
        if (c.args.at(0) == handle) ++n;
    return n;
}

inline int liveParticles() {
    int n = 0;
    for (double life : aj::partLife)
        if (life > 0) ++n;
    return n;
}

class GameTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        aj::resetGameState();
        aj::buildGammaTable();
        aj::setPlatformFlags(3);
        aj::lang = 0;
        aj::atlas = ATLAS;
        aj::hudAtlas = ATLAS;
        aj::sndJump.handle = SND_JUMP;
        aj::sndCoin.handle = SND_COIN;
        aj::sndStomp.handle = SND_STOMP;
        aj::sndHurt.handle = SND_HURT;
        aj::sndSpring.handle = SND_SPRING;
        aj::sndDeath.handle = SND_DEATH;
        aj::sndGem.handle = SND_GEM;
        aj::sndComplete.handle = SND_COMPLETE;
        aj::sndSelect.handle = SND_SELECT;
        aj::musicMenu = MUSIC_MENU;
        aj::musicGame = MUSIC_GAME;
    }

    fake::Input& input() { return fake::state().input; }

    // The first text drawn with alder_draw_text since the last reset that reads `s`, or null.
    // The pointer stays valid until the next call.
    const fake::Call* drawnText(const std::string& s) {
        texts_ = fake::callsNamed("alder_draw_text");
        for (const fake::Call& c : texts_)
            if (c.text == s) return &c;
        return nullptr;
    }

    // Holds these keys for the frames to come (pressed edges are cleared after one frame by the
    // caller when needed).
    void hold(std::initializer_list<double> keys) { input().keysDown = keys; }

private:
    std::vector<fake::Call> texts_;
};

}  // namespace aj_test
