// Title screen, level select (with the start of play) and credits.
#pragma once

namespace aj {

// TITLE: input first, then drawing.
void updateTitleScreen(double sw, double sh);
void drawTitleScreen(double t, double sw, double sh);

// LEVEL_SELECT: input first, then drawing.
void updateLevelSelect(double sw, double sh);
void drawLevelSelect(double t, double sw, double sh);
void startLevel(double index);

// CREDITS: draws, scrolls and reads its own input.
void drawCreditsScreen(double t, double dt, double sw, double sh);
double getCreditsLineHeight(double style, double scale);

}  // namespace aj
