// Play of one level: player, tile collision, camera, enemies, collectibles, particles,
// and the drawing of the world (sky, hills, tiles, sprites). All work on the game's records.
#pragma once

namespace aj {

// Player
void resetPlayer();
void playerTileCollisionX();
void playerTileCollisionY();
void updatePlayer(double dt);
void drawPlayerCharacter(double t);

// Camera
void updateCamera(double dt, double sw, double sh);
// A camera that does not follow (paused, level complete) takes the zoom of a new window size
// and stays inside the level; it does not move otherwise.
void fitFrozenCamera(double sw, double sh);

// Enemies
void updateEnemies(double dt);
void drawEnemies(double t);

// Collectibles and the goal
void updateCollectibles(double dt, double t);
void drawCollectibles(double t);

// Particles
void spawnParticle(double x, double y, double vx, double vy, double life, double kind, double size);
void spawnCoinParticles(double x, double y);
void spawnDustParticles(double x, double y, double count);
void spawnDeathParticles(double x, double y);
void updateParticles(double dt);
void drawParticles();

// Background and tiles
void drawSkyGradient(double sw, double sh);
void drawParallaxBg(double sw, double sh);
void drawVisibleTiles(double sw, double sh);

}  // namespace aj
