// What a world resolved from its descriptor, for tests and diagnostics.
#pragma once

#include <cstdint>

#include "alder/alder_jolt.h"

namespace alder::jolt {

struct WorldLimits {
    uint32_t max_bodies;
    uint32_t max_body_pairs;
    uint32_t max_contact_constraints;
    uint32_t num_threads;
    uint32_t temp_allocator_size;
};

// All zero for a null world.
WorldLimits world_limits(const PhysicsWorld* world);
// Successful alder_jolt_init calls not yet matched by a shutdown.
uint32_t init_count_now();

}  // namespace alder::jolt
