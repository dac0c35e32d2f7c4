// The sound effects and the music leave headroom for each other: the sounds that the game plays
// at one moment, over the music at the volume the game gives it, stay within full scale. The
// mixer passes values beyond full scale on, and the output device clips them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/decode.hpp"

namespace {

constexpr double MUSIC_VOLUME = 0.5;  // what the game sets for both tracks at start-up

alder::SoundData load(const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(ALDER_ASSET_DIR) / "sounds" / name;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto sound = alder::decode_sound_file(path.string(), bytes);
    if (!sound) ADD_FAILURE() << name << " does not decode";
    return sound ? *sound : alder::SoundData{};
}

double peak(const std::vector<float>& s) {
    double p = 0;
    for (float v : s) p = std::max(p, std::fabs(static_cast<double>(v)));
    return p;
}

// The peak of effects started together, each (name, frames of the game after the first).
double peakTogether(const std::vector<std::pair<std::string, int>>& starts) {
    std::vector<float> mix;
    for (const auto& [name, frame] : starts) {
        const alder::SoundData s = load(name);
        if (s.channels != 1) ADD_FAILURE() << name << " has " << s.channels << " channels";
        const size_t at = static_cast<size_t>(frame) * s.sample_rate / 60;
        if (mix.size() < at + s.samples.size()) mix.resize(at + s.samples.size(), 0.0f);
        for (size_t i = 0; i < s.samples.size(); ++i) mix[at + i] += s.samples[i];
    }
    return peak(mix);
}

TEST(SoundLevels, EffectsThatSoundTogetherStayWithinFullScaleOverTheMusic) {
    const double music =
        MUSIC_VOLUME * std::max(peak(load("music_menu.ogg").samples), peak(load("music_game.ogg").samples));
    EXPECT_GT(music, 0.1);
    struct Moment {
        const char* what;
        std::vector<std::pair<std::string, int>> effects;
    };
    const Moment moments[] = {
        {"a fatal hit in the frame of a jump", {{"jump.wav", 0}, {"hurt.wav", 0}, {"death.wav", 0}}},
        {"two coins of a row in one frame", {{"coin.wav", 0}, {"coin.wav", 0}}},
        {"a spring touched in four frames running",
         {{"spring.wav", 0}, {"spring.wav", 1}, {"spring.wav", 2}, {"spring.wav", 3}}},
        {"a stomp that lands on a coin", {{"stomp.wav", 0}, {"coin.wav", 0}}},
        {"a jump followed by a stomp", {{"jump.wav", 0}, {"stomp.wav", 4}}},
        {"the goal reached with a coin", {{"complete.wav", 0}, {"coin.wav", 0}}},
        {"a gem and a coin together", {{"gem.wav", 0}, {"coin.wav", 0}}},
    };
    for (const Moment& m : moments) {
        const double effects = peakTogether(m.effects);
        EXPECT_GT(effects, 0.1) << m.what;
        EXPECT_LE(effects + music, 1.0) << m.what << ": effects " << effects << ", music " << music;
    }
}

}  // namespace

namespace {

// A DC offset wastes headroom and thumps where a sound starts or stops: every shipped sound is
// centred on zero, each channel on its own.
TEST(SoundLevels, NoShippedSoundHasADcOffset) {
    for (const char* name : {"jump.wav", "coin.wav", "stomp.wav", "hurt.wav", "spring.wav", "death.wav", "gem.wav",
                             "complete.wav", "select.wav", "music_menu.ogg", "music_game.ogg"}) {
        SCOPED_TRACE(name);
        const alder::SoundData s = load(name);
        ASSERT_GT(s.channels, 0u);
        ASSERT_GE(s.samples.size(), s.channels);
        const size_t frames = s.samples.size() / s.channels;
        for (unsigned c = 0; c < s.channels; ++c) {
            double sum = 0;
            for (size_t i = 0; i < frames; ++i) sum += s.samples[i * s.channels + c];
            EXPECT_LE(std::fabs(sum / static_cast<double>(frames)), 0.005) << "channel " << c;
        }
    }
}

}  // namespace
