// Player controller: controls, run-and-jump physics, falling out, death sequence, animation.
#include "audio/index.hpp"
#include "core/index.hpp"
#include "core/keys.hpp"
#include "gameplay/gameplay.hpp"
#include "gameplay/gameplay_internal.hpp"
#include "shared.hpp"
#include "state.hpp"

#include <cmath>

namespace aj {

namespace {

// Speeds are in world units per second and accelerations per second squared; negative vertical
// values point up.
constexpr double RUN_MAX = 250;
constexpr double ACCEL_GROUND = 1800;
constexpr double ACCEL_AIR = 900;
constexpr double DECEL_GROUND = 1400;
constexpr double DECEL_AIR = 200;
constexpr double JUMP_VY = -520;
constexpr double WINDOW = 0.1;  // jump buffer and coyote time
// Applied once per frame, not scaled by time: seven frames without the button leave about 48 % of
// the upward speed.
constexpr double JUMP_CUT = 0.9;
constexpr double GRAVITY = 1200;
// Weaker gravity near the top of a jump makes the player hang there. A held jump rises about 117
// units: 110 while slowing from 520 to 80, then about 7 more.
constexpr double APEX_GRAVITY = 480;
constexpr double APEX_SPEED = 80;
constexpr double FALL_MAX = 600;
constexpr double SQUASH_RATE = 4;
constexpr double GROUND_LOOKBACK = 2;          // frames
constexpr double GROUND_LOOKBACK_TIME = 0.06;  // seconds

// The body flies up and falls through the level, because tile collision is not called here. When
// the timer runs out a life is taken, and the player either respawns or the game ends.
void deathSequence(double dt) {
    player.vy += GRAVITY * dt;
    player.y += player.vy * dt;
    game.deathTimer -= dt;
    if (game.deathTimer > 0) return;
    player.lives -= 1;
    // With one life left the count reaches 0 and the game is over. player.dead stays set in that
    // case, as the respawn below is not reached.
    if (player.lives <= 0) {
        game.screen = GAME_OVER;
        return;
    }
    // Health is restored here because resetPlayer does not touch it.
    player.health = 3;
    player.dead = 0;
    resetPlayer();
}

// Adds up keyboard, touch stick and gamepad. Opposite directions cancel out, and the clamp keeps
// two devices pushing the same way from doubling the acceleration.
double moveInput() {
    double d = 0;
    if (isKeyDown(KEY_LEFT) || isKeyDown(KEY_A)) d -= 1;
    if (isKeyDown(KEY_RIGHT) || isKeyDown(KEY_D)) d += 1;
    if (touch.stickX < -0.3) d -= 1;
    if (touch.stickX > 0.3) d += 1;
    if (pad.moveX > 0.5) d += 1;
    if (pad.moveX < -0.5) d -= 1;
    return std::fmax(-1.0, std::fmin(1.0, d));
}

bool jumpRequested() {
    return isKeyPressed(KEY_SPACE) || isKeyPressed(KEY_UP) || isKeyPressed(KEY_W) || touch.jumpPressed > 0.5 ||
           pad.jumpPressed > 0.5;
}

// Kept apart from the press: the press starts a jump, while holding decides how high it goes.
bool jumpHeld() {
    return isKeyDown(KEY_SPACE) || isKeyDown(KEY_UP) || isKeyDown(KEY_W) || touch.jumpHeld > 0.5 ||
           (isGamepadAvailable() && isGamepadButtonDown(0));
}

}  // namespace

// Puts the player back at the level's start and clears the movement, the timers and the
// level-complete state. Lives, health, coins and gems are left alone, so it serves for a respawn
// within a level.
void resetPlayer() {
    player.x = levelInfo.startX * TILE_SIZE;
    player.y = levelInfo.startY * TILE_SIZE;
    player.vx = 0;
    player.vy = 0;
    player.onGround = 0;
    player.facingRight = 1;
    player.coyote = 0;
    player.jumpBuffer = 0;
    player.invulnerable = 0;
    player.squash = 0;
    player.dead = 0;
    player.animFrame = 0;
    player.animTime = 0;
    player.groundY = player.y + 28;
    // Starts both counters past their limits, so the player is shown as airborne until the floor
    // is first touched.
    player.airFrames = GROUND_LOOKBACK + 1;
    player.airTime = GROUND_LOOKBACK_TIME + 1;
    game.levelComplete = 0;
    game.completeDelay = 0;
    game.deathTimer = 0;
}

void killPlayer() {
    player.dead = 1;
    player.vy = -300;
    game.deathTimer = 2;
    spawnDeathParticles(player.x + 16, player.y + 16);
    playSound(sndDeath);
}

// The 1.5 seconds of invulnerability keep a hazard or enemy that is still touching the player from
// hitting again in the next frame.
void hurtPlayer() {
    if (player.invulnerable > 0 || player.dead > 0.5) return;
    player.health -= 1;
    player.invulnerable = 1.5;
    player.vy = -200;
    playSound(sndHurt);
    // Comes last, so that the death bounce of -300 replaces the -200 set above.
    if (player.health <= 0) killPlayer();
}

// Death and level completion take over the whole frame: no control, movement or collision runs,
// only their timers. Otherwise input sets the speed, then gravity, movement and collision follow,
// and the animation frame is chosen last from the result.
void updatePlayer(double dt) {
    if (player.dead > 0.5) {
        deathSequence(dt);
        return;
    }
    if (game.levelComplete > 0.5) {
        game.completeDelay -= dt;
        if (game.completeDelay <= 0) game.screen = LEVEL_COMPLETE;
        return;
    }

    const double d = moveInput();
    if (d > 0.5) player.facingRight = 1;
    if (d < -0.5) player.facingRight = 0;
    // Remembers a press for 0.1 seconds, so one made just before landing still jumps.
    if (jumpRequested()) player.jumpBuffer = WINDOW;

    const bool onGround = player.onGround > 0.5;
    if (absf(d) <= 0.1) {
        const double decel = onGround ? DECEL_GROUND : DECEL_AIR;
        if (player.vx > 0) {
            player.vx -= decel * dt;
            // Stops at 0 when braking overshoots; otherwise the player would start to creep the
            // other way.
            if (player.vx < 0) player.vx = 0;
        } else if (player.vx < 0) {
            player.vx += decel * dt;
            if (player.vx > 0) player.vx = 0;
        }
    } else {
        const double accel = onGround ? ACCEL_GROUND : ACCEL_AIR;
        player.vx += dt * (accel * d);
        if (player.vx > RUN_MAX) player.vx = RUN_MAX;
        if (player.vx < -RUN_MAX) player.vx = -RUN_MAX;
    }

    // Asks for the coyote timer, not for ground contact, so a jump works shortly after an edge as
    // well. Clearing both timers makes one press give one jump.
    if (player.coyote > 0 && player.jumpBuffer > 0) {
        player.vy = JUMP_VY;
        player.onGround = 0;
        player.coyote = 0;
        player.jumpBuffer = 0;
        player.squash = -0.15;
        spawnDustParticles(player.x + 16, player.y + 32, 3);
        playSound(sndJump);
    }

    // Letting go early shortens the jump, because the upward speed shrinks in each frame without
    // the button.
    if (player.vy < 0 && !jumpHeld()) player.vy *= JUMP_CUT;

    double g = GRAVITY;
    if (absf(player.vy) < APEX_SPEED && !(player.onGround > 0.5)) g = APEX_GRAVITY;
    player.vy += g * dt;
    // The limit applies to falling only; springs and jumps may go up faster.
    if (player.vy > FALL_MAX) player.vy = FALL_MAX;

    if (player.coyote > 0) player.coyote -= dt;
    if (player.jumpBuffer > 0) player.jumpBuffer -= dt;
    if (player.invulnerable > 0) player.invulnerable -= dt;
    if (player.squash > 0) player.squash -= SQUASH_RATE * dt;
    if (player.squash < 0) player.squash += SQUASH_RATE * dt;

    // Foot height before the move: 4 + 28 = 32 below player.y. The one-way platform test and the
    // stomp test read it later in the frame, so it must be stored before y changes.
    player.groundY = (player.y + HIT_Y) + HIT_H;
    // Each axis is moved and corrected before the next. Moving both at once would leave it unclear
    // whether an overlapped tile is a wall or a floor.
    player.x += player.vx * dt;
    playerTileCollisionX();
    player.y += player.vy * dt;
    playerTileCollisionY();

    // Falling more than 100 units below the level kills outright, whatever the health, and also
    // while invulnerable.
    if (player.y > levelInfo.height * TILE_SIZE + 100) killPlayer();

    // Standing and running frames hold while the ground was touched in this frame or one of the
    // last two (or within the last 0.06 s, at high frame rates) and the player is not rising: the
    // floor catches a resting player only now and then, and the frames between must not show the
    // fall.
    if (player.onGround > 0.5) {
        player.airFrames = 0;
        player.airTime = 0;
    } else {
        // Capped one above the limit, which is enough to count as airborne and keeps the counters
        // from growing without end.
        player.airFrames = std::fmin(player.airFrames + 1, GROUND_LOOKBACK + 1);
        player.airTime = std::fmin(player.airTime + dt, GROUND_LOOKBACK_TIME + 1);
    }
    const bool recent = player.airFrames <= GROUND_LOOKBACK || player.airTime <= GROUND_LOOKBACK_TIME;
    // The test for rising switches to the jump frame at once, although the ground was touched a
    // moment ago.
    const bool grounded = recent && !(player.vy < 0);
    if (!grounded) {
        player.animFrame = player.vy < 0 ? 6 : 7;
    } else if (absf(player.vx) <= 10) {
        player.animFrame = 0;
    } else {
        // The legs move in step with the speed: at the full 250 this adds 3.75 frames a second,
        // cycling through frames 2 to 5.
        player.animTime += absf(player.vx) * dt * 0.015;
        player.animFrame = std::fmod(floorf(player.animTime), 4.0) + 2;
    }
}

}  // namespace aj
