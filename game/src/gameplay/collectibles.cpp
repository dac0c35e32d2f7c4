// Coins, gems, springs and the goal: pickup on touch and drawing.
#include "audio/index.hpp"
#include "gameplay/gameplay.hpp"
#include "gameplay/gameplay_internal.hpp"
#include "shared.hpp"
#include "state.hpp"
#include "texts.hpp"

#include <alder/natives.h>

#include <cmath>

namespace aj {

namespace {

// Type codes are stored as doubles, so each kind is matched by a band of half a unit either way:
// 10 is a coin, 11 a gem, 12 a spring.
bool isCoin(double c) { return c > 9.5 && c < 10.5; }
bool isGem(double c) { return c > 10.5 && c < 11.5; }
bool isSpring(double c) { return c > 11.5 && c < 12.5; }
// Has no upper bound: 20 and everything above it counts as the goal.
bool isGoal(double c) { return c > 19.5; }

// x and y are the top left of the goal's cell. The glow and the pole rise far above it but end at
// its foot: y - 128 + 160 and y - 120 + 152 are both y + 32.
void drawGoal(double x, double y, double wave) {
    alder_draw_rect(x - 8, y - 128, 48, 160, gc(50), gc(255), gc(50), 60);
    alder_draw_rect(x + 14, y - 120, 5, 152, gc(160), gc(160), gc(170), 255);
    alder_draw_rect(x + 19, y - 116, 32, 24, gc(230), gc(40), gc(40), 255);
    // The flag's tip swings with `wave`, which lies between -4 and 4, so it moves between x + 56
    // and x + 64.
    alder_draw_triangle(x + 51, y - 116, x + 51, y - 92, x + 60 + wave, y - 104, gc(210), gc(30), gc(30), 255);
    alder_draw_circle(x + 16, y - 124, 6, gc(255), gc(220), gc(50), 255);
    dtext(L(txtGoal), x - 2, y - 148, 18, 255, 255, 50, 255);
}

}  // namespace

void updateCollectibles(double, double) {
    // A dead player picks up nothing, and once the goal is reached neither a pickup nor the goal
    // can trigger again.
    if (player.dead > 0.5) return;
    if (game.levelComplete > 0.5) return;
    // Only the corner is refreshed here; the width and height of the shared box are used as they
    // stand.
    playerBox.x = player.x + HIT_X;
    playerBox.y = player.y + HIT_Y;
    for (int i = 0; i < COLLECTIBLE_SLOTS; ++i) {
        if (!(collActive[i] >= 0.5)) continue;
        const double code = collType[i];
        // A 20 x 20 box centred in the 32 x 32 cell: 6 + 20 + 6.
        otherBox = Box{collX[i] + 6, collY[i] + 6, 20, 20};
        if (!aabbOverlap(playerBox.x, playerBox.y, playerBox.w, playerBox.h, otherBox.x, otherBox.y, otherBox.w,
                         otherBox.h))
            continue;
        if (isCoin(code)) {
            collActive[i] = 0;
            player.coins += 1;
            player.coinsToLife += 1;
            spawnCoinParticles(collX[i] + 16, collY[i] + 16);
            playSound(sndCoin);
            // Subtracts 100 rather than clearing, so a surplus would carry over. At 99 the next
            // coin makes 100, which gives a life and leaves 0, while player.coins keeps the total.
            if (player.coinsToLife >= 100) {
                player.coinsToLife -= 100;
                player.lives += 1;
            }
        } else if (isGem(code)) {
            collActive[i] = 0;
            player.gems += 1;
            spawnCoinParticles(collX[i] + 16, collY[i] + 16);
            playSound(sndGem);
        } else if (isSpring(code)) {
            // The spring stays active and can be used again. Negative is up, and 680 is stronger
            // than the normal jump's 520.
            player.vy = -680;
            player.onGround = 0;
            player.squash = -0.2;
            playSound(sndSpring);
        } else if (isGoal(code)) {
            // The screen does not change yet: updatePlayer counts the 2 seconds down and then
            // switches to the level-complete screen.
            game.levelComplete = 1;
            game.completeDelay = 2;
            playSound(sndComplete);
        }
    }
}

void drawCollectibles(double t) {
    // Six steps a second through frames 0 to 3: at t = 0.9, floor(5.4) = 5 gives frame 1.
    const double frame = std::fmod(floorf(6 * t), 4.0);
    const double wave = floorf(4 * std::sin(4 * t));
    for (int i = 0; i < COLLECTIBLE_SLOTS; ++i) {
        if (!(collActive[i] >= 0.5)) continue;
        const double x = floorf(collX[i]);
        const double y = floorf(collY[i]);
        const double code = collType[i];
        if (isCoin(code) || isGem(code) || isSpring(code)) {
            // Coin frames start at 0, 16, 32 and 48 in the atlas row; the gem at 64 and the spring
            // at 80 follow in the same row.
            const double srcX = isCoin(code) ? 16 * frame : (isGem(code) ? 64 : 80);
            alder_draw_texture_pro(atlas, srcX, 80, 16, 16, x, y, 32, 32, 0, 0, 0, 255, 255, 255, 255);
        } else if (isGoal(code)) {
            drawGoal(x, y, wave);
        }
    }
}

}  // namespace aj
