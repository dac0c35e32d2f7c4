// The per-frame function and the game's start-up.
#pragma once

namespace aj {

// One frame: layout scale, music stream, input, fullscreen key, screen dispatch.
void update(double dt);

// Start-up up to the point where the loop starts (everything before runGame).
void startGame();

// Start-up, the game loop, then shut-down.
int runAlderJump();

}  // namespace aj
