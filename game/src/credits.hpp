// The credits lines (style code and text), built once at start-up.
#pragma once

namespace aj {

// Appends the 60 credits lines to creditStyles and creditTexts.
void buildCredits();

}  // namespace aj
