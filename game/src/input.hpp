// Per-frame touch, watch-crown and gamepad polling into `touch`, `crownState` and `pad`.
#pragma once

namespace aj {

void updateTouchInput(double w, double h);
void updateGamepadInput();

}  // namespace aj
