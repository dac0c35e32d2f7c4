/*
 * Keeps the credits as a constant table of style codes and texts and appends it, row by row, to
 * two shared lists. The lists run in parallel: a style and its text are pushed in the same step,
 * so equal positions belong together. One row names the compiler, which the preprocessor picks
 * when the program is built.
 */
#include "credits.hpp"

#include <string_view>

#include "state.hpp"

namespace aj {

namespace {

#if defined(__clang__)
// Clang defines __GNUC__ too, so it has to be tested first or it would be reported as GCC.
constexpr std::string_view kCompiler = "Clang " __clang_version__;
#elif defined(__GNUC__)
constexpr std::string_view kCompiler = "GCC " __VERSION__;
#else
constexpr std::string_view kCompiler = "A C++20 compiler";
#endif

// The text is a view that owns nothing; the rows point at string literals, which live as long as
// the program.
struct CreditLine {
    double style;
    std::string_view text;
};

// Style 0 is an empty spacer line; 1 headings, 2 separators, 3 names, 4 notes.
constexpr CreditLine kCredits[] = {
    {1, "ALDER JUMP"},
    {0, ""},
    {0, ""},
    {2, "- A Menhir Production -"},
    {0, ""},
    {0, ""},
    {1, "Produced by"},
    {0, ""},
    {3, "Menhir GmbH"},
    {0, ""},
    {0, ""},
    {1, "Game Design"},
    {0, ""},
    {3, "Menhir GmbH"},
    {0, ""},
    {0, ""},
    {1, "Programming"},
    {0, ""},
    {3, "Menhir GmbH"},
    {0, ""},
    {0, ""},
    {1, "Art & Sound"},
    {0, ""},
    {3, "Menhir GmbH"},
    {0, ""},
    {0, ""},
    {0, ""},
    {2, "- - - - - -"},
    {0, ""},
    {0, ""},
    {1, "Built with"},
    {0, ""},
    {3, "Alder Engine"},
    {4, "A native C++20 engine: SDL2 window, Vulkan through its own WebGPU-style layer"},
    {0, ""},
    {0, ""},
    {1, "Compiled with"},
    {0, ""},
    {3, kCompiler},
    {4, "It compiles the game's C++20 source to native machine code"},
    {0, ""},
    {0, ""},
    {0, ""},
    {2, "- - - - - -"},
    {0, ""},
    {0, ""},
    {4, "No frameworks were harmed"},
    {4, "in the making of this game."},
    {0, ""},
    {4, "Written purely in C++20. Compiled to native code."},
    {4, "WGSL shaders translated in-house. FreeType letters. A mixer of our own."},
    {0, ""},
    {0, ""},
    {0, ""},
    {2, "Thank you for playing!"},
    {0, ""},
    {0, ""},
    {0, ""},
    {4, "\xC2\xA9 2026 Menhir GmbH"},
    {4, "All rights reserved."},
};

// Adding or removing a row stops the build until this number, and the count in the header's
// comment, are brought into line.
static_assert(sizeof(kCredits) / sizeof(kCredits[0]) == 60);

}  // namespace

// Appends without clearing, so a second call would add the 60 rows again.
void buildCredits() {
    for (const CreditLine& line : kCredits) {
        creditStyles.push_back(line.style);
        creditTexts.push_back(line.text);
    }
}

}  // namespace aj
