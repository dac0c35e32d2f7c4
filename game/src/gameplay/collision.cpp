// Player against the tile grid, one axis at a time: walls, floors, ceilings, one-way
// platforms and hazards.
#include "gameplay/gameplay.hpp"
#include "gameplay/gameplay_internal.hpp"
#include "shared.hpp"
#include "state.hpp"

#include <cmath>

namespace aj {

namespace {

constexpr double ONE_WAY = 7;

// Tile range of the hit box; the right and bottom edges enter as their last pixel.
struct Range {
    // Columns c0 to c1 and rows r0 to r1, both ends included, as whole numbers in doubles.
    double c0, c1, r0, r1;
};

bool boxRange(Range& out) {
    const double x = player.x;
    const double y = player.y;
    // A position that is not finite has no tile, so the caller skips the tile test for this frame.
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    out.c0 = floorf((x + HIT_X) / TILE_SIZE);
    // With tiles of 32 and player.x = 38 the box ends at 64; minus 1 gives 63, column 1. Without
    // it, a player flush against a wall in column 2 would count as inside it.
    out.c1 = floorf((x + HIT_X + HIT_W - 1) / TILE_SIZE);
    out.r0 = floorf((y + HIT_Y) / TILE_SIZE);
    out.r1 = floorf((y + HIT_Y + HIT_H - 1) / TILE_SIZE);
    return true;
}

// Visits the (at most 2 x 2) cells of the range, rows top to bottom, columns left to right,
// until `visit` returns true.
template <typename Visit>
void scan(const Range& range, Visit visit) {
    // The fixed count of two also ends the loop for huge positions, where adding 1 to a double no
    // longer changes it.
    for (int i = 0; i < 2; ++i) {
        const double r = range.r0 + i;
        if (r > range.r1) break;
        for (int j = 0; j < 2; ++j) {
            const double c = range.c0 + j;
            if (c > range.c1) break;
            if (visit(c, r, tileAt(c, r))) return;
        }
    }
}

}  // namespace

// The level's left and right edges act as walls and are handled first, so the tile range is taken
// from the corrected position.
void playerTileCollisionX() {
    const double levelW = levelInfo.width * TILE_SIZE;
    if (player.x + HIT_X < 0) {
        player.x = -HIT_X;
        if (player.vx < 0) player.vx = 0;
    } else if (player.x + HIT_X + HIT_W > levelW) {
        player.x = levelW - (HIT_X + HIT_W);
        if (player.vx > 0) player.vx = 0;
    }
    Range range;
    if (!boxRange(range)) return;
    scan(range, [](double c, double, double code) {
        if (isTileSolid(code) > 0.5) {
            // The direction of travel tells which side was hit. With tiles of 32 and a wall in
            // column 5, moving right gives x = 160 - 26 = 134, so the box ends exactly at the
            // wall.
            if (player.vx > 0) {
                player.x = c * TILE_SIZE - (HIT_X + HIT_W);
                player.vx = 0;
            } else if (player.vx < 0) {
                player.x = c * TILE_SIZE + TILE_SIZE - HIT_X;
                player.vx = 0;
            }
            // Ends the scan at the first solid cell, because the range was taken before the player
            // was pushed out and no longer fits.
            return true;
        }
        // A hazard does not block, so the scan goes on. A second hazard cell costs nothing more,
        // as hurtPlayer ignores hits while the player is invulnerable.
        if (isTileHazard(code) > 0.5) hurtPlayer();
        return false;
    });
}

void playerTileCollisionY() {
    // Ground contact has to be earned again in each call; it is set only by landing on a solid
    // tile or a one-way platform.
    player.onGround = 0;
    Range range;
    if (!boxRange(range)) return;
    scan(range, [](double, double r, double code) {
        const double top = r * TILE_SIZE;
        if (isTileSolid(code) > 0.5) {
            if (player.vy > 0) {
                player.y = top - (HIT_Y + HIT_H);
                player.vy = 0;
                player.onGround = 1;
                // Refreshed at each landing; updatePlayer allows a jump while this timer runs, so
                // one is still possible shortly after leaving an edge.
                player.coyote = 0.1;
                // Landing squash and dust start only when no other squash is under way.
                if (player.squash > -0.01 && player.squash < 0.01) {
                    player.squash = 0.15;
                    spawnDustParticles(player.x + 16, player.y + 30, 4);
                }
            } else if (player.vy < 0) {
                player.y = top + TILE_SIZE - HIT_Y;
                player.vy = 0;
            }
            return true;
        }
        // Catches a falling player whose feet were above the platform before this frame's move,
        // with 2 units of tolerance. For a top at 320, feet that were at 322 land and feet at 323
        // pass through. Jumping up from below is never stopped.
        if (code == ONE_WAY && player.vy > 0 && player.groundY <= top + 2) {
            player.y = top - (HIT_Y + HIT_H);
            player.vy = 0;
            player.onGround = 1;
            player.coyote = 0.1;
            return true;
        }
        if (isTileHazard(code) > 0.5) hurtPlayer();
        return false;
    });
}

}  // namespace aj
