// Screen-space drawing over the play field and the three in-play screens. Each screen's
// input sits beside its drawing; the frame function calls the input right after the drawing.
#pragma once

namespace aj {

void drawHUD(double sw, double sh);
void drawTouchControls(double sw, double sh);

// PLAYING: Escape, the touch pause control or the pad menu button pause the game.
void updatePauseRequest();

// PAUSED
void drawPauseScreen(double sw, double sh);
void updatePauseScreen(double sw, double sh);

// GAME_OVER
void drawGameOver(double sw, double sh);
void updateGameOver();

// LEVEL_COMPLETE
void drawLevelCompleteScreen(double t, double sw, double sh);
void updateLevelComplete();

}  // namespace aj
