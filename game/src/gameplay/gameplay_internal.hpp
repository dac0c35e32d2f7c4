// Helpers shared by the gameplay files only.
#pragma once

namespace aj {

// The player's one damage rule: nothing while invulnerable or dead; otherwise a hit,
// and at no health left the death sequence starts.
void hurtPlayer();

// Starts the death sequence: bounce, 2 s timer, death burst and sound.
void killPlayer();

// Player hit box relative to the player's 32 x 32 cell.
inline constexpr double HIT_X = 6;
inline constexpr double HIT_Y = 4;
inline constexpr double HIT_W = 20;
inline constexpr double HIT_H = 28;

}  // namespace aj
