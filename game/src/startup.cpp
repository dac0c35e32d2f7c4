/*
 * Brings the game from nothing to the title screen. Modules, tables, platform flags and language
 * come first, then cleared state, then the window and audio device, and only then the assets. A
 * loading frame is shown once the language font is ready, and the menu music starts last. The
 * order is the contract: each stage uses what earlier ones left in the shared state.
 */
#include <alder/natives.h>

#include "audio/index.hpp"
#include "core/colors.hpp"
#include "core/index.hpp"
#include "core/keys.hpp"
#include "core/text_record.hpp"
#include "core/types.hpp"
#include "credits.hpp"
#include "frame.hpp"
#include "math/index.hpp"
#include "shapes/index.hpp"
#include "shared.hpp"
#include "state.hpp"
#include "text/index.hpp"
#include "texts.hpp"
#include "textures/index.hpp"

namespace aj {

namespace {

// The numbers are language indexes in the order of languageCodes: 5 ja, 6 ko, 8 th, 12 zh. Other
// languages get null and stay with the built-in font, so reordering the languages means changing
// this too.
const char* languageFontPath(double language) {
    if (language == 5) return "assets/fonts/alder_ja.ttf";
    if (language == 6) return "assets/fonts/alder_ko.ttf";
    if (language == 8) return "assets/fonts/alder_th.ttf";
    if (language == 12) return "assets/fonts/alder_zh.ttf";
    return nullptr;
}

void drawLoadingFrame() {
    const Color loadingBackground{30, 30, 40, 255};
    beginDrawing();
    clearBackground(loadingBackground);
    // Fixed offsets from the middle, not a measured width: an 800 by 600 window puts the text at
    // 340, 290.
    const double x = getScreenWidth() / 2 - 60;
    const double y = getScreenHeight() / 2 - 10;
    dtext(L(loadingText), x, y, 24, 200, 200, 220, 255);
    endDrawing();
}

}  // namespace

void startGame() {
    initTypesModule();
    initColorsModule();
    initKeysModule();
    initCoreModule();
    initShapesModule();
    initTextModule();
    initTexturesModule();
    initAudioModule();
    initMathModule();

    // Needed before the first draw, since gc would map mid-range colours to 0 from an unfilled
    // table.
    buildGammaTable();
    setPlatformFlags(getPlatform());
    lang = pickLanguage();
    // Must come before any loading, because it sets every font, texture, sound and music handle
    // back to empty. The flags and language set above survive it.
    resetGameState();

    initWindow(800, 600, "Alder Jump", false);
    setTargetFPS(60);
    setDirect2DMode(true);
    initAudioDevice();

    if (const char* path = languageFontPath(lang)) {
        TextRecord p(path);
        langFont.handle = alder_load_font(p.get());
    }
    // Handle 0 means the built-in font, so with no font file or no usable handle loaded stays 0
    // and dtext falls back.
    if (langFont.handle != 0) langFont.loaded = 1;

    // Drawn once, before the textures, sounds and music are loaded, so the window is not empty
    // meanwhile.
    drawLoadingFrame();

    {
        TextRecord p("assets/sprites/atlas.png");
        atlas = alder_load_texture(p.get());
    }
    alder_set_texture_filter(atlas, FILTER_NEAREST);
    // Both names hold the same texture handle, so the filter set above applies to both.
    hudAtlas = atlas;

    sndJump = loadSound("assets/sounds/jump.wav");
    sndCoin = loadSound("assets/sounds/coin.wav");
    sndStomp = loadSound("assets/sounds/stomp.wav");
    sndHurt = loadSound("assets/sounds/hurt.wav");
    sndSpring = loadSound("assets/sounds/spring.wav");
    sndDeath = loadSound("assets/sounds/death.wav");
    sndGem = loadSound("assets/sounds/gem.wav");
    sndComplete = loadSound("assets/sounds/complete.wav");
    sndSelect = loadSound("assets/sounds/select.wav");

    musicMenu = loadMusicRaw("assets/sounds/music_menu.ogg");
    musicGame = loadMusicRaw("assets/sounds/music_game.ogg");
    setMusicVolumeRaw(musicMenu, 0.5);
    setMusicVolumeRaw(musicGame, 0.5);

    currentMusic = 0;
    creditsScroll = 0;
    // The pools are fixed-size arrays: every slot is already free.
    parseResult = {};
    tileCursor = 0;
    // buildCredits starts from empty lists; the credits screen pairs styles and texts by index.
    creditStyles.clear();
    creditTexts.clear();
    buildCredits();

    game.screen = TITLE;
    // currentMusic is 0 at this point, so nothing is stopped. The call must follow the loading of
    // musicMenu.
    switchMusic(1);
}

}  // namespace aj
