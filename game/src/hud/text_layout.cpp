/*
 * Measures text with the font in use so that it can be centred, and formats counts as digits.
 */
#include "hud/text_layout.hpp"

#include "core/text_record.hpp"
#include "base/numeric.hpp"
#include "shared.hpp"
#include "state.hpp"
#include "text/index.hpp"

#include <alder/natives.h>

namespace aj {

double dtextWidth(std::string_view text, double size) {
    if (langFont.loaded > 0.5) {
        TextRecord record(text);
        return alder_measure_text_ex(langFont.handle, record.get(), size, 0);
    }
    return measureText(text, size);
}

void dtextCentred(std::string_view text, double sw, double y, double size, double r, double g, double b, double a) {
    // A text 200 wide on a screen 800 wide starts at 300; one wider than the screen starts left of
    // 0.
    dtext(text, floorf((sw - dtextWidth(text, size)) / 2), y, size, r, g, b, a);
}

std::string countText(double value) { return std::to_string(alder::num::to_i64(floorf(value))); }

}  // namespace aj
