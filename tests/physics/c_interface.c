/* The bridge's interface is plain C: this file must compile as C and link. */
#include "alder/alder_jolt.h"

int alder_jolt_c_interface_check(void);

int alder_jolt_c_interface_check(void) {
    PhysicsWorldDesc desc = {0};
    PhysicsWorld* world;
    int ok;
    desc.gravity[1] = -9.81f;
    world = alder_jolt_world_create(&desc);
    ok = world != 0 && alder_jolt_world_step(world, 1.0f / 60.0f, 1) == 0;
    alder_jolt_world_destroy(world);
    return ok;
}
