// Benchmark scenes written directly against Bullet, with the bridge's solver settings, as the
// lower bound of what the bridge costs for the same scene.
#pragma once

#include <cstdint>

namespace alder::jolt::direct {

struct FallingBoxes;

// A static floor box with its top at y = 0 and count unit boxes in a grid above it.
FallingBoxes* falling_boxes_create(uint32_t count);
void falling_boxes_step(FallingBoxes* scene, float dt);
// Height of the first box's centre.
float falling_boxes_first_height(const FallingBoxes* scene);
void falling_boxes_destroy(FallingBoxes* scene);

}  // namespace alder::jolt::direct
