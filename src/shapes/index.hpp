// Shapes are drawn with the natives directly (alder_draw_rect, alder_draw_circle, ...).
#pragma once

#include <alder/natives.h>

void initShapesModule();
