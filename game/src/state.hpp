// The game's module-level state: records, pools, lists, handles and tables.
// Every number is a double; flags hold 0 or 1 and count as set when > 0.5.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.hpp"

namespace aj {

// Screen states (values of game.screen). 3 names no state.
inline constexpr double TITLE = 0;
inline constexpr double LEVEL_SELECT = 1;
inline constexpr double PLAYING = 2;
inline constexpr double PAUSED = 4;
inline constexpr double GAME_OVER = 5;
inline constexpr double LEVEL_COMPLETE = 6;
inline constexpr double CREDITS = 7;

inline constexpr int LANGUAGE_COUNT = 13;
inline constexpr int ENEMY_SLOTS = 30;
inline constexpr int COLLECTIBLE_SLOTS = 100;
inline constexpr int PARTICLE_SLOTS = 200;
inline constexpr double TILE_SIZE = 32;

// A localised text: one string per language, indexed by `lang`.
using TextTable = std::array<std::string_view, LANGUAGE_COUNT>;

struct LangFont {
    double handle = 0;  // font index; 0 is the built-in font
    double loaded = 0;
};

struct CrownState {
    double velocity = 0;
    double accumulator = 0;
};

struct Touch {
    double stickActive = 0;
    double stickX = 0;
    double stickY = 0;
    double jumpHeld = 0;
    double jumpPressed = 0;
    double pausePressed = 0;
    double jumpHeldLast = 0;
};

struct Pad {
    double moveX = 0;
    double jumpPressed = 0;
    double menuPressed = 0;
    double up = 0;
    double down = 0;
    double confirm = 0;
    double upLast = 0;
    double downLast = 0;
};

struct Player {
    double x = 0;
    double y = 0;
    double vx = 0;
    double vy = 0;
    double onGround = 1;
    double facingRight = 1;
    double coyote = 0;
    double jumpBuffer = 0;
    double invulnerable = 0;
    double squash = 0;
    double health = 3;
    double coins = 0;
    double animFrame = 0;
    double animTime = 0;
    double lives = 3;
    double dead = 0;
    double groundY = 0;
    double gems = 0;
    double coinsToLife = 0;
    // Frames and seconds since the vertical collision last stood the player on ground (0: this
    // frame). The floor catches a player at rest only every few frames (one in three at 60 per
    // second, one in eight at 144), so the drawn frame looks back at it.
    double airFrames = 0;
    double airTime = 0;
};

struct Camera {
    double x = 400;
    double y = 300;
    double zoom = 1;
};

struct GameRecord {
    double screen = 0;
    double currentLevel = 0;
    double selection = 0;
    double levelCount = 0;
    double levelComplete = 0;
    double completeDelay = 0;
    double deathTimer = 0;
};

struct LevelInfo {
    double width = 0;
    double height = 0;
    double startX = 0;
    double startY = 0;
};

struct Box {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
};

struct ParseResult {
    double value = 0;
    double end = 0;
};

using EnemyArray = std::array<double, ENEMY_SLOTS>;
using CollectibleArray = std::array<double, COLLECTIBLE_SLOTS>;
using ParticleArray = std::array<double, PARTICLE_SLOTS>;

extern std::array<double, 256> gammaTable;

extern double isTouch;
extern double isTV;
extern double isWatch;
extern double isTouchVariant;

extern double lang;
extern LangFont langFont;

extern CrownState crownState;
extern Touch touch;
extern Pad pad;
extern double uiScale;

extern Player player;
extern Camera camera;
extern GameRecord game;
extern std::vector<double> tiles;
extern LevelInfo levelInfo;
extern Box playerBox;
extern Box otherBox;

// Enemy pool: slot i is live while enemyAlive[i] >= 0.5.
extern EnemyArray enemyX, enemyY, enemyVX, enemyVY, enemyType, enemyAlive, enemyDir, enemyAnim;
// Collectible pool: slot i is present while collActive[i] >= 0.5.
extern CollectibleArray collX, collY, collActive, collType;
// Particle pool: slot i is live while partLife[i] > 0.
extern ParticleArray partX, partY, partVX, partVY, partLife, partMaxLife, partColor, partSize;

extern std::vector<std::string> levelLabels;
extern std::vector<std::string> levelPaths;

extern double atlas;
extern double hudAtlas;
extern Sound sndJump, sndCoin, sndStomp, sndHurt, sndSpring, sndDeath, sndGem, sndComplete, sndSelect;
extern double musicMenu;
extern double musicGame;
extern double currentMusic;  // 0 none, 1 menu, 2 game
extern double creditsScroll;
extern ParseResult parseResult;
extern double tileCursor;
extern std::vector<double> creditStyles;
extern std::vector<std::string_view> creditTexts;

// Fills gammaTable with the sRGB encoding curve (255 x E(i / 255) to the nearest thousandth).
void buildGammaTable();

// Derives isTouch, isTV, isWatch and isTouchVariant from a platform code.
void setPlatformFlags(double platform);

// Puts every record, pool, list and handle back to its start-up value
// (platform flags, lang, tables and gammaTable are left alone).
void resetGameState();

}  // namespace aj
