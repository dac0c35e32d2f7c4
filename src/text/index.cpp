/*
 * Draws and measures text through the natives. Each call builds a local record, which must outlive
 * the native call that reads it.
 */
#include "text/index.hpp"

#include <alder/natives.h>

#include "core/text_record.hpp"

void initTextModule() {}

void drawTextRgba(std::string_view text, double x, double y, double size, double r, double g, double b, double a) {
    TextRecord t(text);
    alder_draw_text(t.get(), x, y, size, r, g, b, a);
}

double measureText(std::string_view text, double size) {
    TextRecord t(text);
    return alder_measure_text(t.get(), size);
}
