// Level text loading and level-file discovery.
#pragma once

#include <string_view>

namespace aj {

// Largest grid a level text may ask for; a larger one gives an empty grid.
inline constexpr double MAX_TILE_CELLS = 4000000;

void loadLevelFromString(std::string_view text);
void clearLevel();
void parseNumberAt(std::string_view text, double pos);
void parseTilesLine(std::string_view text, double pos);
void parseEntitiesLine(std::string_view text, double pos);

// Fills levelPaths, levelLabels and game.levelCount from the level files found.
void discoverLevels();

}  // namespace aj
