/*
 * Runs the game's startup and shutdown against fake natives and checks the order and arguments of
 * the calls in their log. Each run begins with fake::reset, after which the test adds the files,
 * language or frame limit it needs, since the fakes decide from these what loads and when the
 * window closes. The startup order is part of the contract: window, audio, language font, a
 * loading frame, then textures, sounds and music. Assets that cannot be read leave zero handles
 * and the startup still finishes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_natives.hpp"
#include "frame.hpp"
#include "shared.hpp"
#include "state.hpp"

namespace {

// The order matters: it is the order in which startup loads the sounds, and the sequence test
// compares the calls against it by index.
const char* kSounds[] = {"jump", "coin", "stomp", "hurt", "spring", "death", "gem", "complete", "select"};

// The contents are placeholders. A file only has to be present for its load to give a nonzero
// handle.
void addAssets() {
    auto& files = fake::state().files;
    files["assets/sprites/atlas.png"] = "png";
    for (const char* s : kSounds) files[std::string("assets/sounds/") + s + ".wav"] = "wav";
    files["assets/sounds/music_menu.ogg"] = "ogg";
    files["assets/sounds/music_game.ogg"] = "ogg";
    for (const char* l : {"ja", "ko", "th", "zh"}) files[std::string("assets/fonts/alder_") + l + ".ttf"] = "ttf";
}

// Calls that are not queries, in order.
std::vector<std::string> effects() {
    std::vector<std::string> out;
    for (const auto& c : fake::state().calls) {
        // The close query is polling and not an effect, so it is left out to keep the positions in
        // the list stable.
        if (c.name == "alder_window_should_close") continue;
        out.push_back(c.name);
    }
    return out;
}

TEST(GameStartup, DesktopEnglishSequence) {
    fake::reset();
    addAssets();
    aj::startGame();

    const std::vector<std::string> expected = {
        "alder_init_window",   "alder_set_target_fps",     "alder_set_direct_2d_mode", "alder_init_audio",
        "alder_begin_drawing", "alder_clear_background",   "alder_draw_text",          "alder_end_drawing",
        "alder_load_texture",  "alder_set_texture_filter", "alder_load_sound",         "alder_load_sound",
        "alder_load_sound",    "alder_load_sound",         "alder_load_sound",         "alder_load_sound",
        "alder_load_sound",    "alder_load_sound",         "alder_load_sound",         "alder_load_music",
        "alder_load_music",    "alder_set_music_volume",   "alder_set_music_volume",   "alder_play_music"};
    EXPECT_EQ(effects(), expected);

    // These indexes go into the raw log. They match the positions in the list above as long as no
    // close query is logged during startup.
    const auto& calls = fake::state().calls;
    EXPECT_EQ(calls[0].args, (std::vector<double>{800, 600, 0}));
    EXPECT_EQ(calls[0].text, "Alder Jump");
    EXPECT_EQ(calls[1].args, std::vector<double>{60});
    EXPECT_EQ(calls[2].args, std::vector<double>{1});
    EXPECT_EQ(calls[5].args, (std::vector<double>{30, 30, 40, 255}));  // not through gc
    EXPECT_EQ(calls[6].text, "Loading...");
    // Ten characters at half of 24 are 120 wide, and (800 - 120) / 2 = 340 centres the text. The
    // gamma table must be filled before this frame is drawn.
    EXPECT_EQ(calls[6].args, (std::vector<double>{340, 290, 24, aj::gc(200), aj::gc(200), aj::gc(220), 255}));

    EXPECT_EQ(calls[8].text, "assets/sprites/atlas.png");
    const double atlasHandle = calls[8].args[0];
    EXPECT_NE(atlasHandle, 0);
    EXPECT_EQ(calls[9].args, (std::vector<double>{atlasHandle, 1}));
    EXPECT_EQ(aj::atlas, atlasHandle);
    // The picture is loaded once and both names share its handle.
    EXPECT_EQ(aj::hudAtlas, atlasHandle);

    for (int i = 0; i < 9; ++i) EXPECT_EQ(calls[10 + i].text, std::string("assets/sounds/") + kSounds[i] + ".wav");
    EXPECT_EQ(aj::sndJump.handle, calls[10].args[0]);
    // Select is the ninth name, index 8, so its load is call 10 + 8 = 18.
    EXPECT_EQ(aj::sndSelect.handle, calls[18].args[0]);
    EXPECT_EQ(calls[19].text, "assets/sounds/music_menu.ogg");
    EXPECT_EQ(calls[20].text, "assets/sounds/music_game.ogg");
    EXPECT_EQ(calls[21].args, (std::vector<double>{aj::musicMenu, 0.5}));
    EXPECT_EQ(calls[22].args, (std::vector<double>{aj::musicGame, 0.5}));
    // Both tracks are loaded and set to half volume, but only the menu track is played.
    EXPECT_EQ(calls[23].args, std::vector<double>{aj::musicMenu});

    EXPECT_EQ(aj::game.screen, aj::TITLE);
    EXPECT_EQ(aj::currentMusic, 1);
    EXPECT_EQ(aj::lang, 0);
    EXPECT_EQ(aj::langFont.handle, 0);
    EXPECT_EQ(aj::langFont.loaded, 0);
    EXPECT_EQ(aj::isTouch + aj::isTV + aj::isWatch + aj::isTouchVariant, 0);
    // Texts and styles are parallel lists, one style for each text, so they have to grow together.
    EXPECT_EQ(aj::creditTexts.size(), 60u);
    EXPECT_EQ(aj::creditStyles.size(), 60u);
    EXPECT_TRUE(aj::tiles.empty());
    EXPECT_EQ(aj::levelInfo.width + aj::levelInfo.height + aj::levelInfo.startX + aj::levelInfo.startY, 0);
    for (int i = 0; i < aj::ENEMY_SLOTS; ++i) EXPECT_EQ(aj::enemyAlive[i], 0);
    for (int i = 0; i < aj::COLLECTIBLE_SLOTS; ++i) EXPECT_EQ(aj::collActive[i], 0);
    for (int i = 0; i < aj::PARTICLE_SLOTS; ++i) EXPECT_EQ(aj::partLife[i], 0);
    EXPECT_EQ(aj::playerBox.w, 20);
    EXPECT_EQ(aj::playerBox.h, 28);
    EXPECT_EQ(fake::count("alder_load_font"), 0);
}

TEST(GameStartup, LanguageFontOnlyForLargeScripts) {
    struct Case {
        double code;
        const char* font;  // nullptr: no font is read
        const char* loading;
    };
    // A language code packs its two letters as first * 256 + second: ja is 106 * 256 + 97 = 27233,
    // which matches the suffix of its font file. The last two languages get translated text but no
    // font of their own.
    const Case cases[] = {
        {27233, "assets/fonts/alder_ja.ttf", "読み込み中..."},
        {27503, "assets/fonts/alder_ko.ttf", "불러오는 중..."},
        {29800, "assets/fonts/alder_th.ttf", "กำลังโหลด..."},
        {31336, "assets/fonts/alder_zh.ttf", "加载中..."},
        {25701, nullptr, "Lädt..."},
        {30313, nullptr, "Đang tải..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loading);
        // The files and the language are set again after each reset, and the log then holds only
        // this case's calls.
        fake::reset();
        addAssets();
        fake::state().language = c.code;
        aj::startGame();
        const auto fonts = fake::callsNamed("alder_load_font");
        if (c.font == nullptr) {
            EXPECT_TRUE(fonts.empty());
            ASSERT_EQ(fake::count("alder_draw_text"), 1);
            EXPECT_EQ(fake::callsNamed("alder_draw_text")[0].text, c.loading);
            EXPECT_EQ(aj::langFont.loaded, 0);
        } else {
            ASSERT_EQ(fonts.size(), 1u);
            EXPECT_EQ(fonts[0].text, c.font);
            // The font loads after audio starts and before the loading frame.
            const auto order = effects();
            EXPECT_EQ(order[3], "alder_init_audio");
            EXPECT_EQ(order[4], "alder_load_font");
            ASSERT_EQ(fake::count("alder_draw_text_ex"), 1);
            const auto text = fake::callsNamed("alder_draw_text_ex")[0];
            EXPECT_EQ(text.text, c.loading);
            // The loading text already uses the language font, which is why the font has to load
            // before that frame.
            EXPECT_EQ(text.args[0], fonts[0].args[0]);
            EXPECT_EQ(text.args[4], 0);  // spacing
            EXPECT_EQ(aj::langFont.loaded, 1);
        }
    }
}

TEST(GameStartup, UnreadableAssetsGiveZeroHandles) {
    fake::reset();
    fake::state().language = 27233;  // Japanese, but the font file is missing
    aj::startGame();
    EXPECT_EQ(aj::langFont.handle, 0);
    EXPECT_EQ(aj::langFont.loaded, 0);
    // With no font loaded, text falls back to the plain draw call even though the language asks
    // for a font.
    EXPECT_EQ(fake::count("alder_draw_text"), 1);  // built-in font
    EXPECT_EQ(aj::atlas, 0);
    // The filter is still set on handle 0, as startup does not stop at a failed load.
    EXPECT_EQ(fake::callsNamed("alder_set_texture_filter")[0].args, (std::vector<double>{0, 1}));
    EXPECT_EQ(aj::sndCoin.handle, 0);
    EXPECT_EQ(aj::musicMenu, 0);
    // The menu track counts as current even though its handle is 0.
    EXPECT_EQ(aj::currentMusic, 1);
}

TEST(GameStartup, PlatformFlags) {
    struct Case {
        double platform, touch, tv, watch, variant;
    };
    // Fractional codes are not truncated: 8.6 gives the flags of 9, where cutting it to 8 would
    // set the watch flag. The half 4.5 does not count as 5, which would set touch. The variant
    // flag comes together with touch, not instead of it.
    const Case cases[] = {{3, 0, 0, 0, 0}, {7, 0, 0, 0, 0}, {2, 1, 0, 0, 0},   {5, 1, 0, 0, 0},  {6, 0, 1, 0, 0},
                          {8, 0, 0, 1, 0}, {9, 1, 0, 0, 1}, {8.6, 1, 0, 0, 1}, {4.5, 0, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform);
        aj::setPlatformFlags(c.platform);
        EXPECT_EQ(aj::isTouch, c.touch);
        EXPECT_EQ(aj::isTV, c.tv);
        EXPECT_EQ(aj::isWatch, c.watch);
        EXPECT_EQ(aj::isTouchVariant, c.variant);
    }
}

TEST(GameStartup, ShutdownClosesAudioBeforeWindow) {
    fake::reset();
    fake::state().closeAfterFrames = 3;  // the loading frame counts as the first
    // Two script entries, one for each frame of the loop after the loading frame.
    fake::state().script.resize(2);
    // No assets were added, so the loop also runs with zero handles.
    aj::runAlderJump();
    const auto order = effects();
    // Guards the size() - 2 below, which would wrap round to a huge index on a list shorter than
    // two.
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[order.size() - 2], "alder_close_audio");
    EXPECT_EQ(order.back(), "alder_close_window");
    // The loading frame plus two loop frames.
    EXPECT_EQ(fake::count("alder_begin_drawing"), 3);
    // Equal counts show that the frame in progress is finished before the shutdown begins.
    EXPECT_EQ(fake::count("alder_end_drawing"), 3);
}

}  // namespace
