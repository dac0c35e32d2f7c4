// The credits: a star field and the credits lines rolling upward; any confirm leaves.
#include "menus/menus.hpp"

#include "core/index.hpp"
#include "core/keys.hpp"
#include "hud/text_layout.hpp"
#include "shared.hpp"
#include "state.hpp"

#include <alder/natives.h>

#include <cmath>

namespace aj {

namespace {

struct LineStyle {
    double height;
    double fontSize;  // before scaling; 0 draws nothing
    double r, g, b;
};

// Rounds a style code to its row: 1.7 passes the 1.5 test, fails the 2.5 test and picks row 2.
// Codes below 0.5 take the blank spacer; 3.5 and above, and NaN, take row 4.
const LineStyle& styleOf(double style) {
    static const LineStyle styles[5] = {
        {24, 0, 0, 0, 0},        {50, 36, 255, 220, 80},  {40, 24, 120, 220, 255},
        {36, 28, 255, 255, 255}, {28, 16, 160, 160, 180},
    };
    if (style < 0.5) return styles[0];
    if (style < 1.5) return styles[1];
    if (style < 2.5) return styles[2];
    if (style < 3.5) return styles[3];
    return styles[4];
}

void drawStars(double t, double scroll, double sw, double sh) {
    for (int i = 0; i < 60; ++i) {
        const double m = i % 3;
        // x is fixed per star, so the field keeps its pattern from frame to frame.
        const double x = std::fmod(137.5 * i + 3066, sw);
        const double y0 = std::fmod(251.3 * i + 1722, sh);
        // Larger stars drift faster, at 0.2, 0.3 or 0.4 of the text scroll, which gives depth.
        const double d = std::fmod((0.2 + 0.1 * m) * scroll, sh);
        double y = std::fmod(y0 - d, sh);
        // fmod keeps the sign, so a star past the top wraps by hand: with sh 600, y0 100 and d
        // 250, -150 becomes 450.
        if (y < 0) y = y + sh;
        // The twinkle swings the alpha between 48 and 120, with a speed of its own for each star.
        const double a = (std::sin(i + (0.3 * i + 2) * t) * 0.3 + 0.7) * 120;
        const double z = floorf(1 + 0.5 * m);
        alder_draw_rect(floorf(x), floorf(y), z, z, gc(255), gc(255), gc(255), floorf(a));
    }
}

void drawLines(double scroll, double sw, double sh, double s) {
    double y = sh + 40 - scroll;
    for (std::size_t i = 0; i < creditStyles.size(); ++i) {
        const LineStyle& style = styleOf(creditStyles[i]);
        const double h = getCreditsLineHeight(creditStyles[i], s);
        // Lines outside the window are skipped but still add their height below, or all later
        // lines would shift.
        if (!(y + h < 0 || y > sh)) {
            double alpha = 255;
            if (y < 80 * s) alpha = std::fmax(0.0, y / (80 * s) * 255);
            if (y > sh - 60 * s) alpha = std::fmax(0.0, (sh - y) / (60 * s) * 255);
            const double size = floorf(style.fontSize * s);
            if (size > 0 && i < creditTexts.size()) {
                const std::string_view text = creditTexts[i];
                dtext(text, floorf((sw - dtextWidth(text, size)) / 2), floorf(y), size, style.r, style.g, style.b,
                      floorf(alpha));
            }
        }
        y = y + h;
    }
}

void drawBands(double sw, double sh, double s) {
    // One unit taller than the step, so flooring the positions leaves no gaps: at s = 1.5 strips
    // start at 0, 1, 3, 4 and are 2 tall.
    const double b = floorf(s + 1);
    for (int k = 0; k < 40; ++k) {
        const double a = floorf((1 - k / 40.0) * 255);
        alder_draw_rect(0, floorf(k * s), sw, b, gc(0), gc(0), gc(0), a);
        alder_draw_rect(0, floorf(sh - (k + 1) * s), sw, b, gc(0), gc(0), gc(0), a);
    }
}

}  // namespace

// Drawing and the end-of-roll total both use this floored height, so they stay in step.
double getCreditsLineHeight(double style, double scale) { return floorf(styleOf(style).height * scale); }

void drawCreditsScreen(double t, double dt, double sw, double sh) {
    const double s = uiScale;
    const double scroll = creditsScroll;
    clearBackground(Color{0, 0, 0, 255});
    // Positions are undefined without a usable view (a minimised window): draw nothing over
    // the black, but keep rolling and reading input.
    const bool view = std::isfinite(sw) && std::isfinite(sh) && sw > 0 && sh > 0 && std::isfinite(s);
    if (view) {
        drawStars(t, scroll, sw, sh);
        drawLines(scroll, sw, sh, s);
        drawBands(sw, sh, s);
    }
    creditsScroll = scroll + 40 * dt;

    // At sh + 40 plus all line heights the last line has just left the top; the extra half screen
    // keeps the stars alone for a while, 7.5 s at sh 600 and 40 units per second.
    double total = sh + 40;
    for (double style : creditStyles) total += getCreditsLineHeight(style, s);
    total += sh * 0.5;
    const bool finished = creditsScroll > total;

    const bool leave = isKeyPressed(KEY_ESCAPE) || isKeyPressed(KEY_ENTER) || isKeyPressed(KEY_SPACE) ||
                       pad.confirm > 0.5 || pad.menuPressed > 0.5 || finished ||
                       ((isTouch > 0.5 || isWatch > 0.5) && getTouchCount() > 0) ||
                       (!(isTouch > 0.5) && !(isTV > 0.5) && isMouseButtonPressed(0));
    if (leave) {
        game.screen = TITLE;
        game.selection = 0;
    }
}

}  // namespace aj
