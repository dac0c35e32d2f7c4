// The vehicle's drivetrain state, for tests and diagnostics; includes no Bullet header.
#pragma once

#include <cstdint>

#include "alder/alder_jolt.h"

namespace alder::jolt {

// The engaged gear: 1 and up forward, -1 reverse; 0 for a null vehicle.
int32_t vehicle_gear(const PhysicsVehicle* vehicle);

}  // namespace alder::jolt
