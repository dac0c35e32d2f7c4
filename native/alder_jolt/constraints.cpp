// Constraints between two bodies, or a body and the world.
#include <BulletDynamics/Dynamics/btDiscreteDynamicsWorld.h>

#include <algorithm>

#include "internal.hpp"

namespace alder::jolt {

namespace {
void constraint_release(PhysicsConstraint* c) {
    if (c && c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
}

void remove_from_world(PhysicsWorld& w, PhysicsConstraint* c) {
    for (auto& p : c->parts) w.dynamics->removeConstraint(p.get());
    if (c->bt) w.dynamics->removeConstraint(c->bt.get());
    c->world = nullptr;
    constraint_release(c);  // the world's reference
}
}  // namespace

void constraints_on_body_destroy(PhysicsWorld& w, const BodyRecord& r) {
    uint32_t id = r.id();
    auto keep = std::stable_partition(w.constraints.begin(), w.constraints.end(),
                                      [&](PhysicsConstraint* c) { return c->body1 != id && c->body2 != id; });
    for (auto it = keep; it != w.constraints.end(); ++it) remove_from_world(w, *it);
    w.constraints.erase(keep, w.constraints.end());
}

void constraints_on_world_destroy(PhysicsWorld& w) {
    for (PhysicsConstraint* c : w.constraints) remove_from_world(w, c);
    w.constraints.clear();
}

}  // namespace alder::jolt
