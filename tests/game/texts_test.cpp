/*
 * Checks how the game chooses a language and looks up its translated texts, with the platform
 * replaced by a fake. A two-letter code goes into the fake's state and comes out of pickLanguage
 * as an index; the same index, put into the global aj::lang, decides which entry aj::L takes from
 * a text table. The last test goes past both steps and walks the tables themselves. Since aj::lang
 * is shared by the whole program, a test that changes it has to put it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fake_natives.hpp"
#include "state.hpp"
#include "texts.hpp"

namespace {

TEST(GameTexts, PickLanguageForEveryCode) {
    // The position in this list is the language index the game uses, so its order must match
    // pickLanguage. It also needs LANGUAGE_COUNT entries, because the loop below runs to that
    // count.
    const char* letters[] = {"en", "de", "es", "fr", "it", "ja", "ko", "pt", "th", "tr", "vi", "id", "zh"};
    for (int i = 0; i < aj::LANGUAGE_COUNT; ++i) {
        SCOPED_TRACE(letters[i]);
        fake::reset();
        // A code packs two letters as first * 256 + second: "en" is 101 * 256 + 110 = 25966.
        fake::state().language = letters[i][0] * 256.0 + letters[i][1];
        EXPECT_EQ(aj::pickLanguage(), i);
    }
    // Dutch, Polish, an unknown code and a non-number all fall back to English.
    for (double code : {'n' * 256.0 + 'l', 'p' * 256.0 + 'l', 0.0, -1.0, 25966.5, std::nan("")}) {
        // No reset is needed between codes, as each pass overwrites the language. 25966.5 is the
        // code of "en" plus a half, so a fraction must not upset the lookup either.
        fake::state().language = code;
        EXPECT_EQ(aj::pickLanguage(), 0) << code;
    }
}

TEST(GameTexts, LookupPerLanguage) {
    struct Case {
        double lang;
        const aj::TextTable& table;
        const char* text;
    };
    // The first number is an index into the language list of the test above, so 2 is Spanish and
    // 12 is Chinese.
    const Case cases[] = {
        {0, aj::txtGameOver, "GAME OVER"},
        {1, aj::txtGameOver, "GAME OVER"},
        {4, aj::txtGameOver, "GAME OVER"},
        {11, aj::txtGameOver, "GAME OVER"},
        {2, aj::txtGameOver, "FIN DEL JUEGO"},
        {1, aj::txtPaused, "PAUSE"},
        {3, aj::txtPaused, "PAUSE"},
        {2, aj::txtPaused, "PAUSA"},
        {4, aj::txtPaused, "PAUSA"},
        {7, aj::txtPaused, "PAUSA"},
        {6, aj::txtGoal, "골"},
        {12, aj::txtJump, "跳"},
        {0, aj::loadingText, "Loading..."},
        {1, aj::loadingText, "Lädt..."},
        {5, aj::loadingText, "読み込み中..."},
        {3, aj::txtRunEditor, "Utilisez l'éditeur pour créer des niveaux !"},
        {5, aj::txtHintKeys, "矢印 / WASD で移動、スペースでジャンプ"},
        {8, aj::txtHintCrown, "หมุนคราวน์เคลื่อนที่ แตะกระโดด"},
        {9, aj::txtPadContinue, "Devam için A'ya bas"},
        {10, aj::txtLevelComplete, "HOÀN THÀNH MÀN!"},
        {12, aj::txtHintKeys, "方向键 / WASD 移动，空格跳跃"},
        {12, aj::txtKeyContinue, "按回车继续"},
        {0, aj::txtSubtitle, "A Alder Engine Platformer"},
        {1, aj::txtSubtitle, "Ein Alder Engine Jump-'n'-Run"},
        {0, aj::txtLsHintKeys, "Click or ENTER to play, ESC / Back to return"},
        {0, aj::txtPauseHintKeys, "Click a button, or ESC to Resume / Q to Quit"},
    };
    for (const Case& c : cases) {
        aj::lang = c.lang;
        EXPECT_EQ(aj::L(c.table), c.text) << "lang " << c.lang;
    }
    // Back to English, so that tests run later in the same process don't inherit the last case's
    // language.
    aj::lang = 0;
}

TEST(GameTexts, EveryTableHasThirteenTexts) {
    const aj::TextTable* tables[] = {
        &aj::loadingText,       &aj::txtSubtitle,     &aj::txtPlayGame,    &aj::txtInfo,        &aj::txtHintKeys,
        &aj::txtHintTouch,      &aj::txtHintPad,      &aj::txtHintCrown,   &aj::txtSelectLevel, &aj::txtBack,
        &aj::txtLsHintKeys,     &aj::txtLsHintTouch,  &aj::txtLsHintCrown, &aj::txtLsHintPad,   &aj::txtNoLevels,
        &aj::txtRunEditor,      &aj::txtPaused,       &aj::txtResume,      &aj::txtQuitToMenu,  &aj::txtPauseHintKeys,
        &aj::txtPauseHintTouch, &aj::txtPauseHintPad, &aj::txtGameOver,    &aj::txtCoins,       &aj::txtGems,
        &aj::txtLives,          &aj::txtTapContinue,  &aj::txtPadContinue, &aj::txtKeyContinue, &aj::txtLevelComplete,
        &aj::txtLevel,          &aj::txtCustom,       &aj::txtGoal,        &aj::txtJump};
    for (const aj::TextTable* t : tables) {
        // An entry left out of a table's initialiser would show up here as an empty text.
        for (std::string_view s : *t) {
            EXPECT_FALSE(s.empty());
            EXPECT_EQ(s.find("\xE2\x80\xA6"), std::string_view::npos) << s;  // "..." is three full stops
        }
    }
    // Full-width punctuation where the tables use it.
    EXPECT_NE(aj::txtHintKeys[5].find("、"), std::string_view::npos);
    EXPECT_NE(aj::txtHintKeys[12].find("，"), std::string_view::npos);
    EXPECT_NE(aj::txtRunEditor[12].find("！"), std::string_view::npos);
    EXPECT_NE(aj::txtPauseHintTouch[5].find("・"), std::string_view::npos);
}

}  // namespace
