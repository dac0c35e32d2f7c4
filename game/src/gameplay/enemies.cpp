// Enemies: walkers, fliers and chasers; stomps and hurts; drawing.
#include "audio/index.hpp"
#include "gameplay/gameplay.hpp"
#include "gameplay/gameplay_internal.hpp"
#include "shared.hpp"
#include "state.hpp"

#include <alder/natives.h>

#include <cmath>

namespace aj {

namespace {

// Turns a pixel position into a tile lookup; rounding down keeps positions left of or above the
// level in negative cells instead of cell 0.
double tileAtPixel(double x, double y) { return tileAt(floorf(x / TILE_SIZE), floorf(y / TILE_SIZE)); }

bool solidAt(double x, double y) { return isTileSolid(tileAtPixel(x, y)) > 0.5; }

// Patrols to and fro: the walker moves first, then looks one step ahead and turns for the next
// frame if the way is blocked.
void moveWalker(int i, double dt) {
    enemyX[i] = enemyX[i] + enemyVX[i] * dt;
    const bool right = enemyVX[i] > 0;
    const bool wall = solidAt(right ? enemyX[i] + 32 : enemyX[i] - 1, enemyY[i] + 16);
    // Looks 2 units below the 32-unit body at its leading edge. Code 7 is the one-way platform
    // from the tile collision, which carries a walker although it does not count as solid.
    const double ledge = tileAtPixel(right ? enemyX[i] + 32 : enemyX[i], enemyY[i] + 34);
    if (wall || !(isTileSolid(ledge) > 0.5 || ledge == 7)) {
        enemyVX[i] = -enemyVX[i];
        enemyDir[i] = enemyVX[i] > 0 ? 1 : 0;
    }
    enemyAnim[i] = enemyAnim[i] + 4 * dt;
}

// For a flier enemyDir is the phase of a sine wave, not a facing flag. At 3 radians a second one
// wave takes about 2.1 seconds, and a speed of up to 60 makes the flier swing through about 40
// units.
void moveFlier(int i, double dt) {
    enemyX[i] = enemyX[i] + enemyVX[i] * dt;
    enemyDir[i] = enemyDir[i] + 3 * dt;
    enemyVY[i] = 60 * std::sin(enemyDir[i]);
    enemyY[i] = enemyY[i] + enemyVY[i] * dt;
    if (solidAt(enemyVX[i] > 0 ? enemyX[i] + 36 : enemyX[i] - 4, enemyY[i] + 16)) enemyVX[i] = -enemyVX[i];
    enemyAnim[i] = enemyAnim[i] + 6 * dt;
}

// Starts chasing within 200 units and stops beyond 400. In between it keeps its speed, so it does
// not flicker between the two at one limit. Squared distances save the root. The distance counts
// height, but the movement is horizontal only.
void moveChaser(int i, double dt, double px, double py) {
    const double dx = px - (enemyX[i] + 16);
    const double dy = py - (enemyY[i] + 16);
    const double d2 = dx * dx + dy * dy;
    if (d2 < 200.0 * 200.0 && player.dead < 0.5) {
        enemyVX[i] = dx > 0 ? 120 : -120;
        enemyDir[i] = dx > 0 ? 1 : 0;
    } else if (d2 > 400.0 * 400.0) {
        enemyVX[i] = 0;
    }
    enemyX[i] = enemyX[i] + enemyVX[i] * dt;
    // A chaser stops at a wall instead of turning; while the player is near, the next frame sets
    // its speed again.
    if (solidAt(enemyVX[i] > 0 ? enemyX[i] + 32 : enemyX[i] - 1, enemyY[i] + 16)) enemyVX[i] = 0;
    enemyAnim[i] = enemyAnim[i] + 4 * dt;
}

void touchPlayer(int i) {
    // While invulnerable the player passes through enemies: no harm, but no stomp either.
    if (player.dead >= 0.5 || player.invulnerable > 0) return;
    playerBox.x = player.x + HIT_X;
    playerBox.y = player.y + HIT_Y;
    otherBox = Box{enemyX[i] + 4, enemyY[i] + 4, 24, 24};
    if (!aabbOverlap(playerBox.x, playerBox.y, playerBox.w, playerBox.h, otherBox.x, otherBox.y, otherBox.w,
                     otherBox.h))
        return;
    const double type = enemyType[i];
    // True for types 1 and 3, the walker and the chaser; a flier, type 2, hurts even when hit from
    // above.
    const bool stompable = type < 3.5 && (type < 1.5 || type > 2.5);
    // Uses the foot height from before this frame's move, so a fast fall that ends deep inside the
    // enemy still counts as a stomp. With enemyY at 100, feet at 111 stomp and feet at 112 get
    // hurt.
    if (player.vy > 0 && player.groundY < enemyY[i] + 12 && stompable) {
        enemyAlive[i] = 0;
        player.vy = -300;
        spawnDustParticles(enemyX[i] + 16, enemyY[i] + 32, 6);
        playSound(sndStomp);
        return;
    }
    hurtPlayer();
}

}  // namespace

void updateEnemies(double dt) {
    const double px = player.x + 16;
    const double py = player.y + 16;
    for (int i = 0; i < ENEMY_SLOTS; ++i) {
        if (!(enemyAlive[i] >= 0.5)) continue;
        const double type = enemyType[i];
        if (type < 1.5)
            moveWalker(i, dt);
        else if (type < 2.5)
            moveFlier(i, dt);
        else
            moveChaser(i, dt, px, py);
        // Tested right after the enemy has moved, so the contact matches the position that will be
        // drawn.
        touchPlayer(i);
    }
}

void drawEnemies(double) {
    for (int i = 0; i < ENEMY_SLOTS; ++i) {
        if (!(enemyAlive[i] >= 0.5)) continue;
        const double f = std::fmod(floorf(enemyAnim[i]), 2.0);
        const bool right = enemyDir[i] > 0.5;
        const double kind = floorf(enemyType[i]);
        // Type 2 uses the atlas row at 16, type 3 the one at 32, and other types the row at 0.
        const double srcY = kind == 2 ? 16 : (kind == 3 ? 32 : 0);
        // Facing left, the source starts at the frame's right edge with a negative width, which
        // mirrors it: frame 1 runs from 144 to 160 facing right and from 160 back to 144 facing
        // left.
        alder_draw_texture_pro(atlas, right ? 128 + 16 * f : 144 + 16 * f, srcY, right ? 16 : -16, 16,
                               floorf(enemyX[i]), floorf(enemyY[i]), 32, 32, 0, 0, 0, 255, 255, 255, 255);
    }
}

}  // namespace aj
