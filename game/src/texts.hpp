// Localised texts (13 languages, indexed by `lang`) and the language choice.
#pragma once

#include <string_view>

#include "state.hpp"

namespace aj {

extern const TextTable loadingText;
extern const TextTable txtSubtitle, txtPlayGame, txtInfo, txtHintKeys, txtHintTouch, txtHintPad, txtHintCrown,
    txtSelectLevel, txtBack, txtLsHintKeys, txtLsHintTouch, txtLsHintCrown, txtLsHintPad, txtNoLevels, txtRunEditor,
    txtPaused, txtResume, txtQuitToMenu, txtPauseHintKeys, txtPauseHintTouch, txtPauseHintPad, txtGameOver, txtCoins,
    txtGems, txtLives, txtTapContinue, txtPadContinue, txtKeyContinue, txtLevelComplete, txtLevel, txtCustom, txtGoal,
    txtJump;

// The language codes getLanguage reports, in language-index order.
extern const std::array<double, LANGUAGE_COUNT> languageCodes;

// Index 0..12 of the system language; 0 (English) for any other code.
double pickLanguage();

// The entry of `table` for the current language.
std::string_view L(const TextTable& table);

}  // namespace aj
