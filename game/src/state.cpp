/*
 * Owns the one copy of the global state that menus, drawing and startup share, and provides the
 * three routines that prepare it. buildGammaTable and setPlatformFlags derive values that stay
 * fixed afterwards, while resetGameState returns the changing part to its defaults. A new changing
 * global needs a definition here and a line in the reset.
 */
#include "state.hpp"

#include <cmath>

namespace aj {

std::array<double, 256> gammaTable{};

double isTouch = 0;
double isTV = 0;
double isWatch = 0;
double isTouchVariant = 0;

double lang = 0;
LangFont langFont;

CrownState crownState;
Touch touch;
Pad pad;
double uiScale = 1;

Player player;
Camera camera;
GameRecord game;
std::vector<double> tiles;
LevelInfo levelInfo;
// Size 20 by 28; resetGameState repeats these numbers, so change both together.
Box playerBox{0, 0, 20, 28};
Box otherBox;

// Parallel arrays: index i across all eight describes one enemy. The collectible and particle
// pools below work the same way.
EnemyArray enemyX{}, enemyY{}, enemyVX{}, enemyVY{}, enemyType{}, enemyAlive{}, enemyDir{}, enemyAnim{};
CollectibleArray collX{}, collY{}, collActive{}, collType{};
ParticleArray partX{}, partY{}, partVX{}, partVY{}, partLife{}, partMaxLife{}, partColor{}, partSize{};

std::vector<std::string> levelLabels;
std::vector<std::string> levelPaths;

double atlas = 0;
double hudAtlas = 0;
Sound sndJump, sndCoin, sndStomp, sndHurt, sndSpring, sndDeath, sndGem, sndComplete, sndSelect;
double musicMenu = 0;
double musicGame = 0;
double currentMusic = 0;
double creditsScroll = 0;
ParseResult parseResult;
double tileCursor = 0;
std::vector<double> creditStyles;
// Views only: the characters belong to someone else and must outlive this list.
std::vector<std::string_view> creditTexts;

namespace {

bool isCode(double p, double n) { return p > n - 0.5 && p < n + 0.5; }

// The standard sRGB curve: a straight segment near black, a power curve above it.
double srgbEncode(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055; }

}  // namespace

void buildGammaTable() {
    for (int i = 0; i < 256; ++i) {
        // Entry 0 is 0, entry 1 about 12.71 and entry 255 is 255, so dark values are lifted most.
        // Multiplying by 1000 before rounding keeps three decimals.
        gammaTable[i] = std::round(255.0 * srgbEncode(i / 255.0) * 1000.0) / 1000.0;
    }
}

// Codes 2 and 5 mean touch, 6 TV, 8 watch, and 9 touch with the variant flag. Any other code
// clears all four, which leaves keyboard and mouse input.
void setPlatformFlags(double p) {
    double touchFlag = 0, tvFlag = 0, watchFlag = 0, variantFlag = 0;
    if (isCode(p, 2)) touchFlag = 1;
    if (isCode(p, 5)) touchFlag = 1;
    if (isCode(p, 6)) tvFlag = 1;
    if (isCode(p, 8)) watchFlag = 1;
    if (isCode(p, 9)) {
        touchFlag = 1;
        variantFlag = 1;
    }
    isTouch = touchFlag;
    isTV = tvFlag;
    isWatch = watchFlag;
    isTouchVariant = variantFlag;
}

// Assigning empty braces restores the defaults in the struct definitions, for example 3 lives, 3
// health and a camera at 400, 300. Handles are only set to 0, not released, so this belongs before
// loading.
void resetGameState() {
    langFont = {};
    crownState = {};
    touch = {};
    pad = {};
    uiScale = 1;
    player = {};
    camera = {};
    game = {};
    tiles.clear();
    levelInfo = {};
    playerBox = {0, 0, 20, 28};
    otherBox = {};
    // A zero in enemyAlive, collActive or partLife marks a slot as free, so filling with 0 empties
    // the pools.
    for (EnemyArray* a : {&enemyX, &enemyY, &enemyVX, &enemyVY, &enemyType, &enemyAlive, &enemyDir, &enemyAnim})
        a->fill(0);
    for (CollectibleArray* a : {&collX, &collY, &collActive, &collType}) a->fill(0);
    for (ParticleArray* a : {&partX, &partY, &partVX, &partVY, &partLife, &partMaxLife, &partColor, &partSize})
        a->fill(0);
    levelLabels.clear();
    levelPaths.clear();
    atlas = 0;
    hudAtlas = 0;
    for (Sound* s : {&sndJump, &sndCoin, &sndStomp, &sndHurt, &sndSpring, &sndDeath, &sndGem, &sndComplete, &sndSelect})
        *s = {};
    musicMenu = 0;
    musicGame = 0;
    currentMusic = 0;
    creditsScroll = 0;
    parseResult = {};
    tileCursor = 0;
    creditStyles.clear();
    creditTexts.clear();
}

}  // namespace aj
