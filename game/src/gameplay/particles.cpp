// The particle pool: coin rings, dust and death bursts under gravity, fading out.
#include "gameplay/gameplay.hpp"
#include "math/index.hpp"
#include "shared.hpp"
#include "state.hpp"

#include <alder/natives.h>

#include <cmath>

namespace aj {

namespace {

double rnd() { return randomFloat(0, 1); }

}  // namespace

// Takes the first slot whose life has run out. When the pool is full the particle is silently
// dropped, so callers need not check for room.
void spawnParticle(double x, double y, double vx, double vy, double life, double kind, double size) {
    for (int i = 0; i < PARTICLE_SLOTS; ++i) {
        if (partLife[i] <= 0) {
            partX[i] = x;
            partY[i] = y;
            partVX[i] = vx;
            partVY[i] = vy;
            partLife[i] = life;
            // Kept beside the falling life so that drawing can work out the share that is left.
            partMaxLife[i] = life;
            partColor[i] = kind;
            partSize[i] = size;
            return;
        }
    }
}

void spawnCoinParticles(double x, double y) {
    for (int i = 0; i < 8; ++i) {
        // Eight even steps around a circle, with 6.28 for a full turn: i = 2 gives 1.57, a quarter
        // turn.
        const double a = 6.28 * (i * 0.125);
        const double s = 80 + 80 * rnd();
        // The extra -60 lifts the whole ring, as negative is up.
        spawnParticle(x, y, s * std::cos(a), s * std::sin(a) - 60, 0.3, 1, 3);
    }
}

void spawnDustParticles(double x, double y, double count) {
    // Counted in doubles: a fractional count rounds up, and a huge one still ends once the
    // pool is full.
    for (double i = 0; i < count; i += 1) {
        // Drawn in separate statements to fix their order; inside one call's arguments C++ leaves
        // the order open, and the same random sequence could give different dust.
        const double r1 = rnd();
        const double r2 = rnd();
        const double r3 = rnd();
        spawnParticle(x + (-8 + 16 * r3), y, -60 + 120 * r1, -40 + 30 * r2, 0.25, 2, 2);
        if (i >= PARTICLE_SLOTS) break;
    }
}

void spawnDeathParticles(double x, double y) {
    for (int i = 0; i < 20; ++i) {
        const double a = 6.28 * rnd();
        const double s = 100 + 150 * rnd();
        const double vx = s * std::cos(a);
        const double vy = s * std::sin(a) - 80;
        // Picks a whole kind from 0 up, which drawParticles turns into a colour, so one burst is
        // mixed.
        const double kind = floorf(4 * rnd());
        spawnParticle(x, y, vx, vy, 0.5, kind, 4);
    }
}

// Position moves with the old speed before gravity is added. Nothing is removed at the end of
// life: a life of 0 or less is what marks the slot as free.
void updateParticles(double dt) {
    const double g = 400 * dt;
    for (int i = 0; i < PARTICLE_SLOTS; ++i) {
        if (!(partLife[i] > 0)) continue;
        partX[i] += partVX[i] * dt;
        partY[i] += partVY[i] * dt;
        partVY[i] += g;
        partLife[i] -= dt;
    }
}

void drawParticles() {
    for (int i = 0; i < PARTICLE_SLOTS; ++i) {
        if (!(partLife[i] > 0)) continue;
        // Opacity follows the life that is left: 0.15 of 0.3 seconds gives floor(127.5) = 127. The
        // divisor is above 0, since a live particle was spawned with a life above 0.
        const double alpha = std::fmax(0.0, std::fmin(255.0, floorf(255 * partLife[i] / partMaxLife[i])));
        const double s = partSize[i];
        const double k = partColor[i];
        // Red is the default, kept by kinds from 2.5 up; below that, 0 is blue, 1 gold and 2 grey.
        double r = 200, g = 60, b = 50;
        if (k < 0.5) {
            r = 80, g = 140, b = 230;
        } else if (k < 1.5) {
            r = 255, g = 210, b = 50;
        } else if (k < 2.5) {
            r = 160, g = 160, b = 160;
        }
        // x and y are the particle's centre, so half the size is taken off to get the corner.
        alder_draw_rect(floorf(partX[i] - s * 0.5), floorf(partY[i] - s * 0.5), floorf(s), floorf(s), gc(r), gc(g),
                        gc(b), alpha);
    }
}

}  // namespace aj
