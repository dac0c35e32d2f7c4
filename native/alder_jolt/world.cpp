// Worlds: a Bullet soft-rigid world per handle, the layer model, stepping and contact events.
#include <BulletCollision/BroadphaseCollision/btCollisionAlgorithm.h>
#include <BulletCollision/BroadphaseCollision/btDbvtBroadphase.h>
#include <BulletCollision/NarrowPhaseCollision/btPersistentManifold.h>
#include <BulletDynamics/ConstraintSolver/btSequentialImpulseConstraintSolver.h>
#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>

#include <algorithm>
#include <thread>

#include "inspect.hpp"
#include "internal.hpp"

namespace alder::jolt {

bool layers_collide(const PhysicsWorld& w, uint32_t a, uint32_t b) {
    // Bounds both the row lookup and the shift; a layer of 16 or above meets nothing.
    if (a >= 16 || b >= 16) return false;
    // Layer 0 searches only the broad-phase layer of the other layers.
    if (a == 0 && b == 0) return false;
    // Reading one row is enough because alder_jolt_world_set_layer_pair writes both rows of a
    // pair.
    return (w.layer_pairs[a] >> b) & 1u;
}

bool bodies_collide(const PhysicsWorld& w, const BodyRecord& a, const BodyRecord& b) {
    // At least one side must be dynamic, so a kinematic body passes through static and other
    // kinematic ones.
    if (a.motion != MotionType::dynamic && b.motion != MotionType::dynamic) return false;
    if (!layers_collide(w, a.layer, b.layer)) return false;
    const GroupFilterTable* t = a.group_table ? a.group_table.get() : b.group_table.get();
    // The filter table has a say only if both bodies carry one and share a group id; a's table
    // then decides by sub-group. In other cases the layers alone have decided.
    if (t && a.group_table && b.group_table && a.group_id == b.group_id)
        return t->can_collide(a.sub_group, b.sub_group);
    return true;
}

// The mask must pass two tests: bit 0 stands for layer 0 and bits 1 to 15 together for the other
// layers, and then the layer's own bit must be set. Layer 3 with mask 0x8 passes both. Layer 20
// with only bit 20 set fails the first, as that bit lies outside 0xFFFE. Layers from 32 up have no
// bit of their own, and testing one would shift too far, so the first test alone decides.
bool mask_accepts_layer(uint32_t mask, uint32_t layer) {
    bool broad = layer == 0 ? (mask & 1u) != 0 : (mask & 0xFFFEu) != 0;
    bool object = layer >= 32 || ((mask >> layer) & 1u) != 0;
    return broad && object;
}

// The broad phase keeps only the rules that do not change while a body stays in the world
// (layer 0 with itself, two non-moving bodies); the dispatcher checks the rest every step.
bool LayerOverlapFilter::needBroadphaseCollision(btBroadphaseProxy* a, btBroadphaseProxy* b) const {
    auto* oa = static_cast<btCollisionObject*>(a->m_clientObject);
    auto* ob = static_cast<btCollisionObject*>(b->m_clientObject);
    BodyRecord* ra = record_of(oa);
    BodyRecord* rb = record_of(ob);
    if (!ra || !rb) {  // objects that are not bodies keep Bullet's group and mask test
        return (a->m_collisionFilterGroup & b->m_collisionFilterMask) != 0 &&
               (b->m_collisionFilterGroup & a->m_collisionFilterMask) != 0;
    }
    if (ra->layer == 0 && rb->layer == 0) return false;
    // Layer pairs and group tables are left out on purpose: a pair refused here is not kept in the
    // pair cache, so enabling its layers later would not bring it back while the two boxes go on
    // overlapping.
    return ra->motion == MotionType::dynamic || rb->motion == MotionType::dynamic;
}

bool LayerDispatcher::needsCollision(const btCollisionObject* a, const btCollisionObject* b) {
    // Bullet's own test runs first and drops, among others, pairs in which both objects sleep. The
    // rules for records can only narrow its answer.
    if (!btCollisionDispatcher::needsCollision(a, b)) return false;
    BodyRecord* ra = record_of(a);
    BodyRecord* rb = record_of(b);
    return !ra || !rb || bodies_collide(*world, *ra, *rb);
}

// A pair the bridge's rules no longer allow drops its contacts at once, so that no stale
// manifold keeps pushing (Bullet keeps the manifolds of pairs it skips, for sleeping bodies).
void LayerDispatcher::near_callback(btBroadphasePair& pair, btCollisionDispatcher& d, const btDispatcherInfo& info) {
    BodyRecord* ra = record_of(static_cast<btCollisionObject*>(pair.m_pProxy0->m_clientObject));
    BodyRecord* rb = record_of(static_cast<btCollisionObject*>(pair.m_pProxy1->m_clientObject));
    // The cast holds because alder_jolt_world_create installs this callback on a LayerDispatcher
    // alone, and sets its world pointer before any step.
    const PhysicsWorld& w = *static_cast<LayerDispatcher&>(d).world;
    if (ra && rb && !bodies_collide(w, *ra, *rb)) {
        // A pair has no algorithm until it has been processed once, and then it has no contacts to
        // drop either.
        if (pair.m_algorithm) {
            btManifoldArray manifolds;
            pair.m_algorithm->getAllContactManifolds(manifolds);
            // The manifolds are emptied, not released, since the algorithm still owns them.
            // contacts_collect skips empty manifolds, so a pair that was touching is reported as
            // ended after this step.
            for (int i = 0; i < manifolds.size(); ++i) manifolds[i]->clearManifold();
        }
        return;
    }
    btCollisionDispatcher::defaultNearCallback(pair, d, info);
}

namespace {

// Body 1 of a pair is the one with the larger motion type (dynamic, kinematic, static), then
// the lower identifier.
bool first_of_pair(const BodyRecord& a, const BodyRecord& b) {
    // Relies on the numeric order of MotionType. Both the pair key and the event's body order come
    // from this function, so they stay in agreement however Bullet ordered the manifold.
    if (a.motion != b.motion) return a.motion > b.motion;
    return a.id() < b.id();
}

ContactEvent contact_event(uint32_t kind, const btPersistentManifold& m, bool a_first, const BodyRecord& a,
                           const BodyRecord& b) {
    ContactEvent e{};
    e.kind = kind;
    e.body1 = (a_first ? a : b).handle();
    e.body2 = (a_first ? b : a).handle();
    // The manifold must hold at least one point; contacts_collect has already skipped empty ones.
    // Points, normal, friction and restitution come from this first point only.
    const btManifoldPoint& p = m.getContactPoint(0);
    vec_out(a_first ? p.getPositionWorldOnA() : p.getPositionWorldOnB(), e.point1);
    vec_out(a_first ? p.getPositionWorldOnB() : p.getPositionWorldOnA(), e.point2);
    // Bullet's normal points from B to A; the event's moves body 2 out of body 1.
    vec_out(a_first ? -p.m_normalWorldOnB : p.m_normalWorldOnB, e.normal);
    btScalar depth = -p.getDistance();
    // Distance is negative in penetration, so the depth is the largest negated distance over all
    // points: -0.01, 0.005 and -0.03 give 0.03. If all points are still apart, the depth is
    // negative.
    for (int i = 1; i < m.getNumContacts(); ++i) depth = std::max(depth, -m.getContactPoint(i).getDistance());
    e.depth = float(depth);
    e.friction = float(p.m_combinedFriction);
    e.restitution = float(p.m_combinedRestitution);
    return e;
}

struct Touch {
    uint64_t key;
    int manifold;
    // Ordering by key brings the manifolds of one pair together; the manifold index breaks ties,
    // so the lowest one represents the pair.
    bool operator<(const Touch& o) const { return key < o.key || (key == o.key && manifold < o.manifold); }
};

}  // namespace

// Returns the number of touching manifolds.
static size_t contacts_collect(PhysicsWorld& w) {
    // Works by comparing two sorted key lists: w.touching from the previous call and the one built
    // here. Keys only in the new list begin (kind 0), keys in both persist (kind 1), and keys only
    // in the old list have ended (kind 2).
    btDispatcher* d = w.dispatcher.get();
    // Keeps its capacity between calls to avoid allocating in each step, and is per thread so that
    // worlds stepped on different threads do not share it.
    static thread_local std::vector<Touch> touches;
    touches.clear();
    int n = d->getNumManifolds();
    for (int i = 0; i < n; ++i) {
        btPersistentManifold* m = d->getManifoldByIndexInternal(i);
        // Bullet keeps a manifold while the bounding boxes overlap, even if the shapes do not
        // touch.
        if (m->getNumContacts() == 0) continue;
        BodyRecord* a = record_of(m->getBody0());
        BodyRecord* b = record_of(m->getBody1());
        if (!a || !b) continue;
        bool a_first = first_of_pair(*a, *b);
        // The first body's id fills the upper 32 bits: ids 5 and 9, with 5 first, give 5 << 32 | 9
        // whichever of them Bullet calls body 0.
        uint64_t key = a_first ? (uint64_t(a->id()) << 32 | b->id()) : (uint64_t(b->id()) << 32 | a->id());
        touches.push_back({key, i});
    }
    // The duplicate check, the binary search and the set difference below all depend on this
    // order.
    std::sort(touches.begin(), touches.end());
    std::vector<uint64_t>& now = w.touching_scratch;
    now.clear();
    for (size_t t = 0; t < touches.size(); ++t) {
        if (t > 0 && touches[t].key == touches[t - 1].key) continue;  // compound: one per pair
        // Recorded before the sleeping test, so a pair that is silent because both bodies sleep is
        // not taken for an ended one.
        now.push_back(touches[t].key);
        btPersistentManifold* m = d->getManifoldByIndexInternal(touches[t].manifold);
        auto* oa = m->getBody0();
        auto* ob = m->getBody1();
        BodyRecord& a = *record_of(oa);
        BodyRecord& b = *record_of(ob);
        bool was = std::binary_search(w.touching.begin(), w.touching.end(), touches[t].key);
        // Sleeping pairs keep their contact quietly.
        if (was && !oa->isActive() && !ob->isActive()) continue;
        w.contacts.push(contact_event(was ? 1 : 0, *m, first_of_pair(a, b), a, b));
    }
    std::vector<uint64_t> gone;
    // Old keys {A, B} against new keys {B, C} leave A as ended.
    std::set_difference(w.touching.begin(), w.touching.end(), now.begin(), now.end(), std::back_inserter(gone));
    for (uint64_t key : gone) {
        ContactEvent e{};
        e.kind = 2;
        // A body of an ended pair may be gone by now, so the event is built from the key alone,
        // without touching a record. Handles are the ids plus one: 5 and 9 become 6 and 10.
        // Points, normal and depth stay zero.
        e.body1 = (key >> 32) + 1;
        e.body2 = (key & 0xFFFFFFFFu) + 1;
        w.contacts.push(e);
    }
    // The new list becomes the reference for the next call; the old one is kept as scratch for its
    // capacity. Nothing above may change w.touching before this point.
    w.touching.swap(now);
    // Counts manifolds, not pairs, so a compound body touching through three children adds three.
    return touches.size();
}

// Each call moves the touching list on, so a second call after the same step would report new
// contacts as persisting.
void contacts_after_step(PhysicsWorld& w) { contacts_collect(w); }

namespace {

// Forces added since the last step act in each of its collision steps, like gravity.
void apply_pending_forces(PhysicsWorld& w) {
    for (uint32_t slot : w.forced) {
        BodyRecord& r = *w.bodies.slots[slot];
        // The body may have been removed after its force was added, so its slot is checked again
        // before use.
        if (!r.live || !r.rigid || !r.has_force) continue;
        // Bullet clears applied forces at the end of each stepSimulation call, so the stored force
        // has to be applied again for every collision step.
        r.rigid->applyCentralForce(r.force);
        r.rigid->applyTorque(r.torque);
    }
}

void clear_pending_forces(PhysicsWorld& w) {
    for (uint32_t slot : w.forced) {
        // Records that are no longer live are reset as well, so a leftover force cannot reach the
        // slot's next body.
        BodyRecord& r = *w.bodies.slots[slot];
        r.force.setZero();
        r.torque.setZero();
        r.has_force = false;
    }
    w.forced.clear();
}

// Kinematic bodies follow their velocities; Bullet derives the velocity it uses in the solver
// from the change of transform.
void move_kinematic_bodies(PhysicsWorld& w, btScalar dt) {
    if (w.kinematic_count == 0) return;
    btAlignedObjectArray<btRigidBody*>& list = w.dynamics->getNonStaticRigidBodies();
    for (int i = 0; i < list.size(); ++i) {
        btRigidBody* b = list[i];
        if (!b->isKinematicObject() || !b->isActive()) continue;
        btTransform next;
        b->predictIntegratedTransform(dt, next);
        // Only the current transform is moved. Bullet compares it with the one it saved in the
        // last step, so this must run once before each stepSimulation, with the same step length,
        // or the derived velocity would be wrong.
        b->setWorldTransform(next);
    }
}

// Bouncing contacts rebound with exactly their restitution: one that will close within the step
// does not lose the gap's closing speed from the bounce, and one already penetrating does not
// gain the speed of its position correction.
class BridgeSolver : public btSequentialImpulseConstraintSolver {
public:
    void convertContacts(btPersistentManifold** manifolds, int count, const btContactSolverInfo& info) override {
        for (int i = 0; i < count; ++i) {
            btPersistentManifold& m = *manifolds[i];
            const btRigidBody* a = btRigidBody::upcast(m.getBody0());
            const btRigidBody* b = btRigidBody::upcast(m.getBody1());
            // Contacts in which either object is not a rigid body keep Bullet's treatment.
            if (!a || !b) continue;
            for (int k = 0; k < m.getNumContacts(); ++k) {
                btManifoldPoint& p = m.getContactPoint(k);
                if (!(p.m_combinedRestitution > 0)) continue;
                btVector3 va = a->getVelocityInLocalPoint(p.getPositionWorldOnA() - a->getCenterOfMassPosition());
                btVector3 vb = b->getVelocityInLocalPoint(p.getPositionWorldOnB() - b->getCenterOfMassPosition());
                btScalar vn = (va - vb).dot(p.m_normalWorldOnB);  // negative while closing
                // With a gap of 0.05 m and a step of 1/60 s, closing at 6 m/s covers 0.1 m, and
                // -0.1 < -0.05 means it closes. At 1.2 m/s only 0.02 m is covered, so the contact
                // is left alone.
                bool closes = p.getDistance() <= 0 || vn * info.m_timeStep < -p.getDistance();
                // A distance of zero removes both the gap term and the penetration term from the
                // solver's target speed, leaving only the bounce. It must be written before the
                // base call below, which reads it.
                if (-vn > info.m_restitutionVelocityThreshold && closes) p.m_distance1 = 0;
            }
        }
        btSequentialImpulseConstraintSolver::convertContacts(manifolds, count, info);
    }
};

// Bullet's soft-rigid world with the velocity limits applied to the dynamic bodies after the
// solver, before their positions move.
class BridgeDynamicsWorld : public btSoftRigidDynamicsWorld {
public:
    using btSoftRigidDynamicsWorld::btSoftRigidDynamicsWorld;

protected:
    void integrateTransforms(btScalar dt) override {
        for (int i = 0; i < m_nonStaticRigidBodies.size(); ++i) {
            btRigidBody* b = m_nonStaticRigidBodies[i];
            const BodyRecord* r = record_of(b);
            // The list holds kinematic bodies too; their speed is set from outside and is not
            // limited.
            if (r && r->motion == MotionType::dynamic && b->isActive()) clamp_velocities(*b);
        }
        // Runs last because it moves the bodies by the velocities just limited.
        btSoftRigidDynamicsWorld::integrateTransforms(dt);
    }
};

}  // namespace

void configure_solver(btContactSolverInfo& info) {
    // Random order, cached friction directions and 20 iterations keep a stack of ten boxes within
    // a few millimetres at one step of 1/60 s, where Bullet's defaults let it creep centimetres.
    info.m_solverMode = SOLVER_USE_WARMSTARTING | SOLVER_SIMD | SOLVER_RANDMIZE_ORDER |
                        SOLVER_USE_2_FRICTION_DIRECTIONS | SOLVER_ENABLE_FRICTION_DIRECTION_CACHING |
                        SOLVER_DISABLE_VELOCITY_DEPENDENT_FRICTION_DIRECTION;
    info.m_numIterations = 20;
    info.m_restitutionVelocityThreshold = 1;  // m/s: slower impacts do not bounce
}

}  // namespace alder::jolt

using namespace alder::jolt;

extern "C" {

PhysicsWorld* alder_jolt_world_create(const PhysicsWorldDesc* desc) {
    // No world is made until the library has been initialised.
    if (!desc || init_count().load() == 0) return nullptr;
    if (!finite3(desc->gravity)) return nullptr;
    auto w = std::make_unique<PhysicsWorld>();
    // In this and the following fields 0 asks for the default. A larger body count is cut to the
    // number of indices a body id can hold.
    w->max_bodies =
        desc->max_bodies ? std::min<uint32_t>(desc->max_bodies, uint32_t(BodyLayout::kMaxIndex) + 1) : 65536;
    w->max_body_pairs = desc->max_body_pairs ? desc->max_body_pairs : 65536;
    w->max_contact_constraints = desc->max_contact_constraints ? desc->max_contact_constraints : 10240;
    int hw = int(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0 when unknown, and the lower bound then gives one thread;
    // with 8 it gives 7.
    w->num_threads = desc->num_threads ? desc->num_threads : uint32_t(std::max(1, hw - 1));
    w->temp_allocator_size = desc->temp_allocator_size ? desc->temp_allocator_size : 10485760;
    w->gravity = vec_in(desc->gravity);
    w->layer_pairs.fill(0xFFFF);
    // All layers start out meeting each other except layer 0 with itself: its row goes from 0xFFFF
    // to 0xFFFE.
    w->layer_pairs[0] &= uint16_t(~1u);

    w->overlap_filter.world = w.get();
    w->configuration = std::make_unique<btSoftBodyRigidBodyCollisionConfiguration>();
    w->dispatcher = std::make_unique<LayerDispatcher>(w->configuration.get());
    w->dispatcher->world = w.get();
    w->dispatcher->setNearCallback(LayerDispatcher::near_callback);
    w->broad_phase = std::make_unique<btDbvtBroadphase>();
    w->broad_phase->getOverlappingPairCache()->setOverlapFilterCallback(&w->overlap_filter);
    w->solver = std::make_unique<BridgeSolver>();
    // The dynamics world keeps plain pointers to the parts made above, so they come first, and
    // PhysicsWorld must keep them alive as long as it.
    w->dynamics = std::make_unique<BridgeDynamicsWorld>(w->dispatcher.get(), w->broad_phase.get(), w->solver.get(),
                                                        w->configuration.get());
    w->dynamics->setGravity(w->gravity);
    configure_solver(w->dynamics->getSolverInfo());
    btSoftBodyWorldInfo& info = w->dynamics->getWorldInfo();
    // Soft bodies take gravity from this separate copy, which setGravity on the dynamics world
    // does not fill in.
    info.m_gravity = w->gravity;
    info.m_sparsesdf.Initialize();
    // Ownership passes to the caller, who gives the world back through alder_jolt_world_destroy.
    return w.release();
}

void alder_jolt_world_destroy(PhysicsWorld* world) {
    if (!world) return;
    // Constraints refer to bodies, so they go first; the bodies are then freed while the world
    // they belong to still exists.
    constraints_on_world_destroy(*world);
    for (auto& r : world->bodies.slots)
        if (r->live) body_slot_free(*world, *r);
    delete world;
}

void alder_jolt_world_set_gravity(PhysicsWorld* world, const float gravity[3]) {
    if (!world || !gravity || !finite3(gravity)) return;
    world->gravity = vec_in(gravity);
    world->dynamics->setGravity(world->gravity);
    world->dynamics->getWorldInfo().m_gravity = world->gravity;
    // Bullet's setGravity has just given awake bodies the plain world gravity, so each factor must
    // be applied again afterwards: -10 with a factor of 0.5 becomes -5. The loop also reaches
    // sleeping bodies. Soft bodies need nothing here, as soft_gravity_factors works from the
    // world's value in every step.
    for (auto& r : world->bodies.slots)
        if (r->live && r->rigid) r->rigid->setGravity(world->gravity * r->gravity_factor);
}

void alder_jolt_world_get_gravity(const PhysicsWorld* world, float gravity_out[3]) {
    if (!gravity_out) return;
    vec_out(world ? world->gravity : btVector3(0, 0, 0), gravity_out);
}

void alder_jolt_world_optimize_broad_phase(PhysicsWorld* world) {
    // The cast matches the btDbvtBroadphase made in alder_jolt_world_create; another broad phase
    // there would break it.
    if (world) static_cast<btDbvtBroadphase*>(world->broad_phase.get())->optimize();
}

// Returns 0 for success, 2 for a null world and 3 when a limit was exceeded. The simulation has
// still run in full in the last case.
int32_t alder_jolt_world_step(PhysicsWorld* world, float dt, int32_t collision_steps) {
    if (!world) return 2;
    if (!(std::isfinite(dt) && dt > 0)) return 0;  // forces wait for a step that simulates
    int steps = collision_steps > 0 ? collision_steps : 1;
    bool overflow = false;
    // A step of 1/60 s with two collision steps runs as two of 1/120 s.
    btScalar sub = dt / steps;
    for (int i = 0; i < steps; ++i) {
        apply_pending_forces(*world);
        move_kinematic_bodies(*world, sub);
        // Zero substeps makes Bullet simulate exactly this length at once, with no time carried
        // over to a later call. Forces and kinematic moves must be in place before it, and
        // contacts are read after it.
        world->dynamics->stepSimulation(sub, 0, sub);
        size_t touching = contacts_collect(*world);
        size_t pairs = size_t(world->broad_phase->getOverlappingPairCache()->getNumOverlappingPairs());
        // The limits only set the result; no pair or contact is dropped. One collision step over a
        // limit marks the whole call.
        if (pairs > world->max_body_pairs || touching > world->max_contact_constraints) overflow = true;
    }
    // Stays outside the loop so that the forces last through all collision steps of this call and
    // no further.
    clear_pending_forces(*world);
    return overflow ? 3 : 0;
}

void alder_jolt_world_set_layer_pair(PhysicsWorld* world, uint32_t layer_a, uint32_t layer_b, uint8_t enable) {
    if (!world || layer_a >= 16 || layer_b >= 16) return;
    uint16_t bit_b = uint16_t(1u << layer_b), bit_a = uint16_t(1u << layer_a);
    if (enable) {
        // Both rows are written to keep the table symmetric: for layers 2 and 5, row 2 gains 0x20
        // and row 5 gains 0x04. The dispatcher reads the table in each step, so bodies already in
        // the world follow the change.
        world->layer_pairs[layer_a] |= bit_b;
        world->layer_pairs[layer_b] |= bit_a;
    } else {
        world->layer_pairs[layer_a] &= uint16_t(~bit_b);
        world->layer_pairs[layer_b] &= uint16_t(~bit_a);
    }
}

uint8_t alder_jolt_world_layer_pair_collides(const PhysicsWorld* world, uint32_t layer_a, uint32_t layer_b) {
    if (!world || layer_a >= 16 || layer_b >= 16) return 0;
    return (world->layer_pairs[layer_a] >> layer_b) & 1u;
}

uint32_t alder_jolt_world_body_count(const PhysicsWorld* world) { return world ? world->body_count : 0; }

uint32_t alder_jolt_world_active_body_count(const PhysicsWorld* world) {
    if (!world) return 0;
    uint32_t n = 0;
    const btAlignedObjectArray<btRigidBody*>& list = world->dynamics->getNonStaticRigidBodies();
    // Kinematic bodies count as well when awake. Soft bodies are not in this list and are left
    // out.
    for (int i = 0; i < list.size(); ++i)
        if (list[i]->isActive() && record_of(list[i])) ++n;
    return n;
}

uint32_t alder_jolt_contact_count(PhysicsWorld* world) { return world ? world->contacts.count() : 0; }

uint32_t alder_jolt_contact_drain(PhysicsWorld* world, ContactEvent* out, uint32_t max) {
    return world ? world->contacts.drain(out, max) : 0;
}

void alder_jolt_contact_clear(PhysicsWorld* world) {
    if (world) world->contacts.clear();
}

}  // extern "C"

namespace alder::jolt {

WorldLimits world_limits(const PhysicsWorld* w) {
    if (!w) return WorldLimits{};
    return {w->max_bodies, w->max_body_pairs, w->max_contact_constraints, w->num_threads, w->temp_allocator_size};
}

uint32_t init_count_now() { return init_count().load(); }

}  // namespace alder::jolt
