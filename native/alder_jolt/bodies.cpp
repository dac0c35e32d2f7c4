// Rigid bodies: generational slots over Bullet rigid bodies, with transforms converted between
// the shape's origin (the interface) and the centre of mass (Bullet).
#include <BulletDynamics/Dynamics/btDiscreteDynamicsWorld.h>

#include <algorithm>
#include <optional>

#include "internal.hpp"

namespace alder::jolt {

// Creates, edits, queries and destroys simulated bodies for a C interface that names them by
// 64-bit handles. Each call resolves its handle to a live BodyRecord and quietly does nothing, or
// gives a neutral result, when that fails. The record keeps what must outlast a change in Bullet,
// such as mass, inverse inertia, layer and gravity factor, and helpers push those values into the
// btRigidBody. Poses cross the interface at the shape's origin and are multiplied by to_body or
// from_body on the way. Acquire and free must stay paired, because they also keep the world's body
// count, free queue, kinematic count, force list and shape references in step.
constexpr float shape_density = 1000;  // kg/m³, when a body's mass comes from its shape

// Gives null for a null world, a handle the pool refuses, or a record that is no longer live, so
// callers need only this one check. The record stays owned by the pool.
BodyRecord* body_lookup(PhysicsWorld* w, uint64_t handle) {
    if (!w) return nullptr;
    std::optional<uint32_t> index = slot_pool_index(w->bodies, handle);
    if (!index) return nullptr;
    BodyRecord* r = w->bodies.slots[*index].get();
    return r->live ? r : nullptr;
}

// Free indices wait in free_bodies, a queue, so the slot freed longest ago is reused first. The
// front index is lent to the pool's own free list just before acquiring, and leaves the queue only
// once the acquire has succeeded. The new record has no Bullet object yet; the caller must bind
// one.
BodyRecord* body_slot_acquire(PhysicsWorld& w) {
    if (w.body_count >= w.max_bodies) return nullptr;
    auto record = std::make_unique<BodyRecord>();
    BodyRecord* r = record.get();
    if (!w.free_bodies.empty()) w.bodies.free.push_back(w.free_bodies.front());
    std::optional<uint32_t> index = slot_pool_acquire(w.bodies, std::move(record));
    if (!index) {
        // Takes back the lent index, which is still at the front of free_bodies, so that it is not
        // listed in two places.
        w.bodies.free.clear();
        return nullptr;
    }
    if (!w.free_bodies.empty()) w.free_bodies.pop_front();
    r->index = *index;
    r->generation = w.bodies.generations[*index];
    r->live = true;
    ++w.body_count;
    return r;
}

// The user pointer leads from a Bullet object back to its record. Each upcast gives null for the
// other kind of object, so a rigid body leaves soft null and a soft body leaves rigid null.
void body_slot_bind(BodyRecord& r, btCollisionObject* o) {
    o->setUserPointer(&r);
    r.rigid = btRigidBody::upcast(o);
    r.soft = btSoftBody::upcast(o);
}

void body_slot_free(PhysicsWorld& w, BodyRecord& r) {
    // Constraints go first, since they refer to the Bullet body that is deleted below.
    constraints_on_body_destroy(w, r);
    if (r.rigid) {
        if (r.added) w.dynamics->removeRigidBody(r.rigid);
        delete r.rigid;
    } else if (r.soft) {
        if (r.added) w.dynamics->removeSoftBody(r.soft);
        delete r.soft;
    }
    if (r.motion == MotionType::kinematic && r.rigid) --w.kinematic_count;
    // Relies on has_force being true exactly while the index is in forced; add_force puts it there
    // once.
    if (r.has_force) w.forced.erase(std::find(w.forced.begin(), w.forced.end(), r.index));
    // The shape may be freed by this release, so it comes after the Bullet body that points at its
    // collision shape is gone.
    shape_release(r.shape);
    r.shape = nullptr;
    r.rigid = nullptr;
    r.soft = nullptr;
    r.live = false;
    slot_pool_release(w.bodies, r.index);
    // Takes the index off the pool's own list and queues it at the back of free_bodies instead,
    // which keeps the reuse order of body_slot_acquire.
    w.bodies.free.pop_back();
    w.free_bodies.push_back(r.index);
    --w.body_count;
}

// Scales by the largest component before measuring, so squaring a huge vector cannot overflow. For
// (30, 40, 0) and a max of 25, big is 40, unit is (0.75, 1, 0) and length is 1.25; 1.25 * 40 = 50
// exceeds 25, so the result is unit * 20 = (15, 20, 0). A vector within the limit is returned
// unchanged.
btVector3 clamp_length(const btVector3& v, btScalar max) {
    btScalar big = v.absolute()[v.absolute().maxAxis()];
    if (!(big > 0)) return btVector3(0, 0, 0);
    btVector3 unit = v / big;  // its largest component is 1: no overflow below
    btScalar length = unit.length();
    return length * big > max ? unit * (max / length) : v;
}

void clamp_velocities(btRigidBody& b) {
    b.setLinearVelocity(clamp_length(b.getLinearVelocity(), max_linear_velocity));
    b.setAngularVelocity(clamp_length(b.getAngularVelocity(), max_angular_velocity));
}

// A rigid body's Bullet transform sits at the centre of mass, and from_body leads back to the
// shape's origin. A soft body has no single pose, so it reports the centre of its bounding box
// with no rotation.
btTransform body_origin_transform(const BodyRecord& r) {
    if (r.rigid) return r.rigid->getWorldTransform() * r.shape->from_body;
    btVector3 lo, hi;
    r.soft->getAabb(lo, hi);
    return btTransform(btQuaternion::getIdentity(), (lo + hi) / 2);
}

// Leaves velocities and sleep state alone, and ignores soft bodies. The bounding box is refreshed
// at once so the broad phase does not hold the old place until the next step.
void body_set_origin_transform(PhysicsWorld& w, BodyRecord& r, const btTransform& origin) {
    if (!r.rigid) return;
    btTransform t = origin * r.shape->to_body;
    r.rigid->setWorldTransform(t);
    r.rigid->setInterpolationWorldTransform(t);  // a move, not a velocity, for kinematic bodies
    if (r.added) w.dynamics->updateSingleAabb(r.rigid);
}

namespace {

// Bullet damps by (1 - d)^dt; this d gives the rate c per second of v' = v (1 - c dt).
btScalar damping_in(float c) { return std::isfinite(c) && c > 0 ? 1 - std::exp(-btScalar(c)) : 0; }

// Mode 0 wakes the body; any other value leaves its sleep state as it is.
bool activating(int32_t mode) { return mode == 0; }

// Static bodies are left out, as they have nothing to simulate.
void wake(BodyRecord& r) {
    if (!r.rigid || r.motion == MotionType::static_body) return;
    if (r.motion == MotionType::kinematic) r.rigid->forceActivationState(ACTIVE_TAG);
    // Without the forcing argument, Bullet's activate skips kinematic bodies. It also restarts the
    // timer that leads to sleep.
    r.rigid->activate(true);
}

void apply_sleeping(BodyRecord& r) {
    // A body that may not sleep never drops below the thresholds.
    if (r.allow_sleeping)
        r.rigid->setSleepingThresholds(btScalar(0.8), btScalar(1.0));
    else
        r.rigid->setSleepingThresholds(0, 0);
}

// A motion threshold of 0 switches Bullet's continuous collision off. Otherwise the sweep is used
// only when a step moves the body farther than the radius: a 1 x 2 x 0.5 shape has a thinnest side
// of 0.5, so both values become 0.2.
void apply_motion_quality(BodyRecord& r) {
    if (!r.continuous) {
        r.rigid->setCcdMotionThreshold(0);
        r.rigid->setCcdSweptSphereRadius(0);
        return;
    }
    // A swept sphere a little inside the shape's thinnest extent.
    btVector3 size = r.shape->bounds_max - r.shape->bounds_min;
    btScalar radius = size[size.minAxis()] * btScalar(0.4);
    r.rigid->setCcdSweptSphereRadius(radius);
    r.rigid->setCcdMotionThreshold(radius);
}

// Mass and principal inertia from the override or from the shape; false when there is none.
bool mass_properties(const PhysicsShape& s, float mass, const btVector3& inertia, btScalar& m, btVector3& i) {
    // A positive mass wins, and an inertia given with it is used as it stands unless it is all
    // zero, when the shape's per-kilogram inertia is scaled instead. With no positive mass the
    // given inertia is ignored and density decides: 0.002 m³ gives 2 kg.
    if (mass > 0) {
        m = mass;
        i = inertia.length2() > 0 ? inertia : s.inertia_per_kg * m;
        return true;
    }
    m = shape_density * s.volume;
    i = s.inertia_per_kg * m;
    return m > 0;
}

// Bullet's mass properties of the record's motion type, with locked axes kept locked.
void apply_mass(BodyRecord& r) {
    if (r.motion == MotionType::dynamic) {
        // Turns the stored inverse back into an inertia. A locked axis has inverse 0 and becomes
        // inertia 0, which Bullet takes to mean that the axis cannot be turned.
        btVector3 inertia(r.inv_inertia.x() > 0 ? 1 / r.inv_inertia.x() : 0,
                          r.inv_inertia.y() > 0 ? 1 / r.inv_inertia.y() : 0,
                          r.inv_inertia.z() > 0 ? 1 / r.inv_inertia.z() : 0);
        r.rigid->setMassProps(r.mass, inertia);
        r.rigid->setInvInertiaDiagLocal(r.inv_inertia);
    } else {
        // Only Bullet's copy is zeroed. The record keeps its mass and inverse inertia, so a later
        // switch to dynamic finds them again.
        r.rigid->setMassProps(0, btVector3(0, 0, 0));
    }
    r.rigid->updateInertiaTensor();
    // Must follow setMassProps, which sets or clears the static flag by whether the mass is zero
    // and would mark a kinematic body static. Other flags, such as the sensor's, are kept.
    int flags =
        r.rigid->getCollisionFlags() & ~(btCollisionObject::CF_STATIC_OBJECT | btCollisionObject::CF_KINEMATIC_OBJECT);
    if (r.motion == MotionType::static_body) flags |= btCollisionObject::CF_STATIC_OBJECT;
    if (r.motion == MotionType::kinematic) flags |= btCollisionObject::CF_KINEMATIC_OBJECT;
    r.rigid->setCollisionFlags(flags);
}

// An axis without inertia gets inverse 0 rather than a division by zero: (2, 4, 0) becomes (0.5,
// 0.25, 0).
btVector3 inverse_of(const btVector3& v) {
    return btVector3(v.x() > 0 ? 1 / v.x() : 0, v.y() > 0 ? 1 / v.y() : 0, v.z() > 0 ? 1 / v.z() : 0);
}

// Bullet picks the collision group and its list of moving bodies from the static and kinematic
// flags at this moment, so apply_mass must have run before.
void add_to_world(PhysicsWorld& w, BodyRecord& r) {
    w.dynamics->addRigidBody(r.rigid);
    r.rigid->setGravity(w.gravity * r.gravity_factor);
    r.added = true;
}

// Pairs are found again after a change the broad phase's filter depends on.
void readd(PhysicsWorld& w, BodyRecord& r) {
    if (!r.added) return;
    // Noted before removal so that a sleeping body is put back asleep; waking it is left to the
    // caller.
    bool active = r.rigid->isActive();
    w.dynamics->removeRigidBody(r.rigid);
    add_to_world(w, r);
    if (!active && r.motion != MotionType::static_body) r.rigid->forceActivationState(ISLAND_SLEEPING);
}

bool finite(float v) { return std::isfinite(v); }

// The live rigid body named by the handle.
BodyRecord* rigid_of(PhysicsWorld* w, uint64_t body) {
    BodyRecord* r = body_lookup(w, body);
    return r && r->rigid ? r : nullptr;
}
// Forces, impulses and axis locks come through here, so they have no effect on static, kinematic
// or soft bodies.
BodyRecord* dynamic_of(PhysicsWorld* w, uint64_t body) {
    BodyRecord* r = rigid_of(w, body);
    return r && r->motion == MotionType::dynamic ? r : nullptr;
}

bool finite_vec(const btVector3& v) { return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z()); }

// Accumulates for the next step; an addition whose sums overflow is dropped.
void add_force(BodyRecord& r, PhysicsWorld& w, const btVector3& f, const btVector3& t) {
    // Both sums are tested before either is stored, so a refused call changes neither force nor
    // torque.
    if (!finite_vec(r.force + f) || !finite_vec(r.torque + t)) return;
    // Lists the index only on the first force since the flag was last clear, so forced holds no
    // duplicates and body_slot_free can erase a single entry.
    if (!r.has_force) w.forced.push_back(r.index);
    r.has_force = true;
    r.force += f;
    r.torque += t;
    wake(r);
}

void write_zero3(float* out) { out[0] = out[1] = out[2] = 0; }

}  // namespace

}  // namespace alder::jolt

using namespace alder::jolt;

extern "C" {

// Everything that can be refused is checked before a slot is taken, so a failed call returns 0
// with nothing to undo. The caller keeps its own reference to the shape.
uint64_t alder_jolt_body_create(PhysicsWorld* world, PhysicsShape* shape, const PhysicsBodyDesc* d) {
    if (!world || !shape || !d) return 0;
    btTransform origin;
    float t[7] = {d->position[0], d->position[1], d->position[2], d->rotation[0],
                  d->rotation[1], d->rotation[2], d->rotation[3]};
    if (!transform_in(t, origin)) return 0;
    if (!finite3(d->linear_velocity) || !finite3(d->angular_velocity) || !finite3(d->inertia)) return 0;
    for (float v : {d->gravity_factor, d->linear_damping, d->angular_damping, d->friction, d->restitution})
        if (!finite(v)) return 0;
    if (std::isnan(d->mass) || d->mass == INFINITY) return 0;  // any mass from 0 down: the shape's
    MotionType motion = motion_from_code(d->motion_type);
    btScalar mass = 0;
    btVector3 inertia(0, 0, 0);
    // Worked out for every motion type, so a body created static or kinematic can be made dynamic
    // later with a known mass.
    bool has_mass = mass_properties(*shape, d->mass, vec_in(d->inertia), mass, inertia);
    if (motion == MotionType::dynamic && !has_mass) return 0;  // nothing to simulate with

    BodyRecord* r = body_slot_acquire(*world);
    if (!r) return 0;
    // Bullet treats mass 0 as immovable, so static and kinematic bodies start with none. There is
    // no motion state; poses are read straight from the world transform.
    btRigidBody::btRigidBodyConstructionInfo ci(motion == MotionType::dynamic ? mass : 0, nullptr, shape->bt.get(),
                                                motion == MotionType::dynamic ? inertia : btVector3(0, 0, 0));
    ci.m_startWorldTransform = origin * shape->to_body;
    ci.m_friction = d->friction;
    ci.m_restitution = d->restitution;
    // A rate of 2 per second gives d = 1 - e^-2, about 0.865; over a step of 1/60 s the body keeps
    // e^(-2/60), about 0.967 of its speed, close to 1 - 2/60. Rates of 0 or less give no damping.
    ci.m_linearDamping = damping_in(d->linear_damping);
    ci.m_angularDamping = damping_in(d->angular_damping);
    auto* body = new btRigidBody(ci);
    body_slot_bind(*r, body);
    // The record holds this reference until body_slot_free or a change of shape releases it.
    shape_add_ref(shape);
    r->shape = shape;
    r->motion = motion;
    r->layer = d->object_layer;
    r->sensor = d->sensor != 0;
    r->allow_sleeping = d->allow_sleeping != 0;
    r->continuous = d->continuous != 0;
    r->gravity_factor = d->gravity_factor;
    // A stored mass of 0 means none is known, and alder_jolt_body_set_motion_type then refuses to
    // make the body dynamic.
    r->mass = has_mass ? float(mass) : 0;
    r->inv_inertia = inverse_of(inertia);
    r->user_data = d->user_data;
    // Keeps Bullet from writing the world's gravity over the value that add_to_world scales by
    // this body's factor.
    body->setFlags(body->getFlags() | BT_DISABLE_WORLD_GRAVITY);
    apply_mass(*r);
    if (r->sensor) body->setCollisionFlags(body->getCollisionFlags() | btCollisionObject::CF_NO_CONTACT_RESPONSE);
    apply_sleeping(*r);
    apply_motion_quality(*r);
    if (motion != MotionType::static_body) {
        body->setLinearVelocity(vec_in(d->linear_velocity));
        body->setAngularVelocity(vec_in(d->angular_velocity));
        clamp_velocities(*body);
    }
    // Counted here, in body_slot_free and in alder_jolt_body_set_motion_type; a change to one must
    // be matched in the others.
    if (motion == MotionType::kinematic) ++world->kinematic_count;
    add_to_world(*world, *r);
    // A new Bullet body starts awake, so one that should not be active has to be put to sleep
    // explicitly.
    if (motion != MotionType::static_body) {
        if (d->activate)
            wake(*r);
        else
            body->forceActivationState(ISLAND_SLEEPING);
    }
    return r->handle();
}

void alder_jolt_body_destroy(PhysicsWorld* world, uint64_t body) {
    if (BodyRecord* r = body_lookup(world, body)) body_slot_free(*world, *r);
}

void alder_jolt_body_activate(PhysicsWorld* world, uint64_t body) {
    if (BodyRecord* r = rigid_of(world, body)) wake(*r);
}

// Velocities are cleared so that the body does not resume its old motion when something wakes it.
void alder_jolt_body_deactivate(PhysicsWorld* world, uint64_t body) {
    BodyRecord* r = rigid_of(world, body);
    if (!r || r->motion == MotionType::static_body) return;
    r->rigid->setLinearVelocity(btVector3(0, 0, 0));
    r->rigid->setAngularVelocity(btVector3(0, 0, 0));
    r->rigid->forceActivationState(ISLAND_SLEEPING);
}

// Goes through object() and so answers for soft bodies as well; static bodies always report 0.
uint8_t alder_jolt_body_is_active(PhysicsWorld* world, uint64_t body) {
    BodyRecord* r = body_lookup(world, body);
    if (!r || r->motion == MotionType::static_body) return 0;
    return r->object()->isActive() ? 1 : 0;
}

uint8_t alder_jolt_body_is_added(PhysicsWorld* world, uint64_t body) {
    BodyRecord* r = body_lookup(world, body);
    return r && r->added ? 1 : 0;
}

// Writes position in the first three floats and rotation in the last four. A dead handle yields
// the identity, so out is filled whenever it is not null.
void alder_jolt_body_get_transform(PhysicsWorld* world, uint64_t body, float out[7]) {
    if (!out) return;
    BodyRecord* r = body_lookup(world, body);
    if (r)
        transform_out(body_origin_transform(*r), out);
    else
        identity_transform_out(out);
}

void alder_jolt_body_set_transform(PhysicsWorld* world, uint64_t body, const float transform[7], int32_t activation) {
    BodyRecord* r = rigid_of(world, body);
    btTransform t;
    if (!r || !transform || !transform_in(transform, t)) return;
    body_set_origin_transform(*world, *r, t);
    if (activating(activation)) wake(*r);
}

void alder_jolt_body_get_position(PhysicsWorld* world, uint64_t body, float out[3]) {
    if (!out) return;
    BodyRecord* r = body_lookup(world, body);
    vec_out(r ? body_origin_transform(*r).getOrigin() : btVector3(0, 0, 0), out);
}

void alder_jolt_body_get_rotation(PhysicsWorld* world, uint64_t body, float out[4]) {
    if (!out) return;
    BodyRecord* r = body_lookup(world, body);
    quat_out(r ? body_origin_transform(*r).getRotation() : btQuaternion::getIdentity(), out);
}

// Goes by way of the origin's transform, so the rotation is kept and the centre of mass is placed
// at its proper offset.
void alder_jolt_body_set_position(PhysicsWorld* world, uint64_t body, const float position[3], int32_t activation) {
    BodyRecord* r = rigid_of(world, body);
    if (!r || !position || !finite3(position)) return;
    btTransform t = body_origin_transform(*r);
    t.setOrigin(vec_in(position));
    body_set_origin_transform(*world, *r, t);
    if (activating(activation)) wake(*r);
}

// Turns the body about its shape's origin, not its centre of mass. With the centre 1 m along x
// from the origin and no rotation before, a quarter turn about z moves it to 1 m along y.
void alder_jolt_body_set_rotation(PhysicsWorld* world, uint64_t body, const float rotation[4], int32_t activation) {
    BodyRecord* r = rigid_of(world, body);
    btQuaternion q;
    if (!r || !rotation || !quat_in(rotation, q)) return;
    btTransform t = body_origin_transform(*r);
    t.setRotation(q);
    body_set_origin_transform(*world, *r, t);
    if (activating(activation)) wake(*r);
}

// Sets velocities only and does not move the body itself. A target 2 m away with dt 0.5 gives 4
// m/s. Unlike the velocity setters, it applies no speed limit.
void alder_jolt_body_move_kinematic(PhysicsWorld* world, uint64_t body, const float target[7], float dt) {
    BodyRecord* r = rigid_of(world, body);
    btTransform goal;
    if (!r || !target || !(dt > 0) || !std::isfinite(dt) || !transform_in(target, goal)) return;
    if (r->motion != MotionType::kinematic) return;
    // Velocities that carry the centre of mass to the target's in dt.
    btTransform from = r->rigid->getWorldTransform();
    btTransform to = goal * r->shape->to_body;
    btVector3 v, wv;
    btTransformUtil::calculateVelocity(from, to, dt, v, wv);
    if (!finite_vec(v) || !finite_vec(wv)) return;  // too far for so short a time
    r->rigid->setLinearVelocity(v);
    r->rigid->setAngularVelocity(wv);
    wake(*r);
}

// Each handle owns seven floats at its own index, even when it names no body. For three handles
// with the second one dead, floats 7 to 13 hold the identity and the result is 2. The index is
// widened before use so that 7 * i cannot wrap at 32 bits.
uint32_t alder_jolt_body_get_transforms(PhysicsWorld* world, const uint64_t* bodies, uint32_t count, float* out) {
    if (!bodies || !out || count == 0) return 0;
    uint32_t filled = 0;
    for (uint32_t i = 0; i < count; ++i) {
        float* t = out + 7 * size_t(i);
        identity_transform_out(t);
        if (bodies[i] == 0) continue;
        if (BodyRecord* r = body_lookup(world, bodies[i])) {
            transform_out(body_origin_transform(*r), t);
            ++filled;
        }
    }
    return filled;
}

void alder_jolt_body_get_linear_velocity(PhysicsWorld* world, uint64_t body, float out[3]) {
    if (!out) return;
    BodyRecord* r = rigid_of(world, body);
    vec_out(r ? r->rigid->getLinearVelocity() : btVector3(0, 0, 0), out);
}

void alder_jolt_body_get_angular_velocity(PhysicsWorld* world, uint64_t body, float out[3]) {
    if (!out) return;
    BodyRecord* r = rigid_of(world, body);
    vec_out(r ? r->rigid->getAngularVelocity() : btVector3(0, 0, 0), out);
}

void alder_jolt_body_set_linear_velocity(PhysicsWorld* world, uint64_t body, const float v[3]) {
    BodyRecord* r = rigid_of(world, body);
    if (!r || !v || !finite3(v) || r->motion == MotionType::static_body) return;
    r->rigid->setLinearVelocity(clamp_length(vec_in(v), max_linear_velocity));
    // A sleeping body would not act on its new velocity, so it is woken; setting zero is no reason
    // to disturb it.
    if (vec_in(v) != btVector3(0, 0, 0)) wake(*r);
}

void alder_jolt_body_set_angular_velocity(PhysicsWorld* world, uint64_t body, const float v[3]) {
    BodyRecord* r = rigid_of(world, body);
    if (!r || !v || !finite3(v) || r->motion == MotionType::static_body) return;
    r->rigid->setAngularVelocity(clamp_length(vec_in(v), max_angular_velocity));
    if (vec_in(v) != btVector3(0, 0, 0)) wake(*r);
}

void alder_jolt_body_get_point_velocity(PhysicsWorld* world, uint64_t body, const float point[3], float out[3]) {
    if (!out) return;
    BodyRecord* r = rigid_of(world, body);
    if (!r || !point || !finite3(point)) return write_zero3(out);
    // The offset is in world axes, despite the name of Bullet's method, which adds spin cross
    // offset to the linear velocity. A body spinning at (0, 0, 2) with no linear motion gives (0,
    // 6, 0) at offset (3, 0, 0).
    btVector3 rel = vec_in(point) - r->rigid->getCenterOfMassPosition();
    vec_out(r->rigid->getVelocityInLocalPoint(rel), out);
}

void alder_jolt_body_add_force(PhysicsWorld* world, uint64_t body, const float force[3]) {
    BodyRecord* r = dynamic_of(world, body);
    if (r && force && finite3(force)) add_force(*r, *world, vec_in(force), btVector3(0, 0, 0));
}

void alder_jolt_body_add_torque(PhysicsWorld* world, uint64_t body, const float torque[3]) {
    BodyRecord* r = dynamic_of(world, body);
    if (r && torque && finite3(torque)) add_force(*r, *world, btVector3(0, 0, 0), vec_in(torque));
}

// A push away from the centre of mass also turns the body: force (10, 0, 0) at arm (0, 1, 0) adds
// the torque (0, 0, -10).
void alder_jolt_body_add_force_at_point(PhysicsWorld* world, uint64_t body, const float force[3],
                                        const float point[3]) {
    BodyRecord* r = dynamic_of(world, body);
    if (!r || !force || !point || !finite3(force) || !finite3(point)) return;
    btVector3 f = vec_in(force);
    btVector3 arm = vec_in(point) - r->rigid->getCenterOfMassPosition();
    add_force(*r, *world, f, arm.cross(f));  // a torque that overflows is refused there
}

// Changes velocity at once, where a force waits for the next step: 10 N s on 2 kg adds 5 m/s. The
// limit is applied afterwards because the impulse adds to whatever speed the body had.
void alder_jolt_body_add_impulse(PhysicsWorld* world, uint64_t body, const float impulse[3]) {
    BodyRecord* r = dynamic_of(world, body);
    if (!r || !impulse || !finite3(impulse)) return;
    r->rigid->applyCentralImpulse(vec_in(impulse));
    clamp_velocities(*r->rigid);
    wake(*r);
}

void alder_jolt_body_add_angular_impulse(PhysicsWorld* world, uint64_t body, const float impulse[3]) {
    BodyRecord* r = dynamic_of(world, body);
    if (!r || !impulse || !finite3(impulse)) return;
    r->rigid->applyTorqueImpulse(vec_in(impulse));
    clamp_velocities(*r->rigid);
    wake(*r);
}

void alder_jolt_body_add_impulse_at_point(PhysicsWorld* world, uint64_t body, const float impulse[3],
                                          const float point[3]) {
    BodyRecord* r = dynamic_of(world, body);
    if (!r || !impulse || !point || !finite3(impulse) || !finite3(point)) return;
    btVector3 arm = vec_in(point) - r->rigid->getCenterOfMassPosition();
    // Tested before the impulse is applied, so an overflowing turn leaves the linear velocity
    // untouched too.
    if (!finite_vec(arm.cross(vec_in(impulse)))) return;
    r->rigid->applyImpulse(vec_in(impulse), arm);
    clamp_velocities(*r->rigid);
    wake(*r);
}

void alder_jolt_body_set_friction(PhysicsWorld* world, uint64_t body, float friction) {
    BodyRecord* r = body_lookup(world, body);  // soft bodies too
    if (r && finite(friction)) r->object()->setFriction(friction);
}

float alder_jolt_body_get_friction(PhysicsWorld* world, uint64_t body) {
    BodyRecord* r = body_lookup(world, body);
    return r ? float(r->object()->getFriction()) : 0.0f;
}

void alder_jolt_body_set_restitution(PhysicsWorld* world, uint64_t body, float restitution) {
    BodyRecord* r = body_lookup(world, body);
    if (r && finite(restitution)) r->object()->setRestitution(restitution);
}

float alder_jolt_body_get_restitution(PhysicsWorld* world, uint64_t body) {
    BodyRecord* r = body_lookup(world, body);
    return r ? float(r->object()->getRestitution()) : 0.0f;
}

void alder_jolt_body_set_linear_damping(PhysicsWorld* world, uint64_t body, float damping) {
    BodyRecord* r = rigid_of(world, body);
    if (!r || r->motion == MotionType::static_body || !finite(damping)) return;
    // Bullet sets both dampings together, so the other one is passed back as stored, already
    // converted by damping_in.
    r->rigid->setDamping(damping_in(damping), r->rigid->getAngularDamping());
}

void alder_jolt_body_set_angular_damping(PhysicsWorld* world, uint64_t body, float damping) {
    BodyRecord* r = rigid_of(world, body);
    if (!r || r->motion == MotionType::static_body || !finite(damping)) return;
    r->rigid->setDamping(r->rigid->getLinearDamping(), damping_in(damping));
}

// The factor is also kept in the record, since add_to_world sets gravity again whenever the body
// is reinserted. This does not wake a sleeping body.
void alder_jolt_body_set_gravity_factor(PhysicsWorld* world, uint64_t body, float factor) {
    BodyRecord* r = rigid_of(world, body);
    if (!r || !finite(factor)) return;
    r->gravity_factor = factor;
    r->rigid->setGravity(world->gravity * factor);
}

void alder_jolt_body_set_motion_quality(PhysicsWorld* world, uint64_t body, uint8_t continuous) {
    BodyRecord* r = rigid_of(world, body);
    if (!r) return;
    r->continuous = continuous != 0;
    apply_motion_quality(*r);
}

void alder_jolt_body_set_motion_type(PhysicsWorld* world, uint64_t body, int32_t code, int32_t activation) {
    BodyRecord* r = rigid_of(world, body);
    if (!r) return;
    MotionType motion = motion_from_code(code);
    if (motion == r->motion) {
        if (activating(activation)) wake(*r);
        return;
    }
    // Returns before the kinematic count or the record is touched, so a refused change leaves the
    // body as it was.
    if (motion == MotionType::dynamic && !(r->mass > 0)) return;  // no mass to move with
    if (r->motion == MotionType::kinematic) --world->kinematic_count;
    if (motion == MotionType::kinematic) ++world->kinematic_count;
    r->motion = motion;
    // Sets Bullet's flags for the new type first, because readd below makes Bullet choose the
    // collision group from them.
    apply_mass(*r);
    if (motion == MotionType::static_body) {
        r->rigid->setLinearVelocity(btVector3(0, 0, 0));
        r->rigid->setAngularVelocity(btVector3(0, 0, 0));
    }
    readd(*world, *r);
    if (activating(activation)) wake(*r);
}

void alder_jolt_body_set_object_layer(PhysicsWorld* world, uint64_t body, uint16_t layer) {
    BodyRecord* r = body_lookup(world, body);
    if (!r || r->layer == layer) return;
    r->layer = layer;
    // Reinsertion drops the pairs formed under the old layer. A soft body only has its record
    // updated.
    if (r->rigid) readd(*world, *r);
}

uint16_t alder_jolt_body_get_object_layer(PhysicsWorld* world, uint64_t body) {
    BodyRecord* r = body_lookup(world, body);
    return r ? r->layer : 0;
}

// A sensor still has its contacts detected, but they no longer push the bodies apart.
void alder_jolt_body_set_sensor(PhysicsWorld* world, uint64_t body, uint8_t sensor) {
    BodyRecord* r = rigid_of(world, body);
    if (!r) return;
    r->sensor = sensor != 0;
    int flags = r->rigid->getCollisionFlags() & ~btCollisionObject::CF_NO_CONTACT_RESPONSE;
    if (r->sensor) flags |= btCollisionObject::CF_NO_CONTACT_RESPONSE;
    r->rigid->setCollisionFlags(flags);
}

void alder_jolt_body_set_allow_sleeping(PhysicsWorld* world, uint64_t body, uint8_t allow) {
    BodyRecord* r = rigid_of(world, body);
    if (!r) return;
    r->allow_sleeping = allow != 0;
    apply_sleeping(*r);
    // Zero thresholds only keep a body from falling asleep; one already asleep has to be woken.
    if (!r->allow_sleeping) wake(*r);
}

void alder_jolt_body_set_shape(PhysicsWorld* world, uint64_t body, PhysicsShape* shape, uint8_t update_mass_properties,
                               int32_t activation) {
    BodyRecord* r = rigid_of(world, body);
    if (!r || !shape) return;
    if (update_mass_properties && r->motion == MotionType::dynamic) {
        btScalar m;
        btVector3 inertia;
        // Done before anything is changed, so a shape without volume is refused and the body keeps
        // its old one. When the update is not asked for, mass and inertia stay those of the old
        // shape.
        if (!mass_properties(*shape, 0, btVector3(0, 0, 0), m, inertia)) return;
        r->mass = float(m);
        r->inv_inertia = inverse_of(inertia);
    }
    // Must be read while r->shape is still the old shape, whose from_body matches the current
    // Bullet transform.
    btTransform origin = body_origin_transform(*r);  // the origin stays where it is
    // Taken before the old reference is released, so that setting the same shape again cannot free
    // it in between.
    shape_add_ref(shape);
    PhysicsShape* old = r->shape;
    bool added = r->added;
    // The body leaves the world while its shape changes, so pairs and contacts built for the old
    // shape are dropped.
    if (added) world->dynamics->removeRigidBody(r->rigid);
    r->added = false;
    r->shape = shape;
    r->rigid->setCollisionShape(shape->bt.get());
    btTransform t = origin * shape->to_body;
    r->rigid->setWorldTransform(t);
    r->rigid->setInterpolationWorldTransform(t);
    apply_mass(*r);
    if (added) add_to_world(*world, *r);
    shape_release(old);
    if (activating(activation)) wake(*r);
}

// Locks add up: a zero argument leaves its axis as it is and does not unlock it. The axes are the
// body's own, not the world's, and spin already present is not cleared here.
void alder_jolt_body_lock_rotation_axes(PhysicsWorld* world, uint64_t body, uint8_t x, uint8_t y, uint8_t z) {
    BodyRecord* r = dynamic_of(world, body);
    if (!r) return;
    if (x) r->inv_inertia.setX(0);
    if (y) r->inv_inertia.setY(0);
    if (z) r->inv_inertia.setZ(0);
    r->rigid->setInvInertiaDiagLocal(r->inv_inertia);
    // Rebuilds the world-space tensor from the local inverse, so that the lock counts at once
    // rather than after the next update.
    r->rigid->updateInertiaTensor();
}

// Clears the chosen world axes once; later forces or contacts can bring motion along them back.
void alder_jolt_body_zero_linear_velocity_axes(PhysicsWorld* world, uint64_t body, uint8_t x, uint8_t y, uint8_t z) {
    BodyRecord* r = rigid_of(world, body);
    if (!r || r->motion == MotionType::static_body) return;
    btVector3 v = r->rigid->getLinearVelocity();
    if (x) v.setX(0);
    if (y) v.setY(0);
    if (z) v.setZ(0);
    r->rigid->setLinearVelocity(clamp_length(v, max_linear_velocity));
}

// A static body reports 0 even when its record holds a mass for a later switch; a kinematic one
// reports the stored mass.
float alder_jolt_body_get_mass(PhysicsWorld* world, uint64_t body) {
    BodyRecord* r = body_lookup(world, body);
    if (!r || r->motion == MotionType::static_body) return 0.0f;
    return r->mass > 0 ? r->mass : 0.0f;
}

void alder_jolt_body_set_user_data(PhysicsWorld* world, uint64_t body, uint64_t user_data) {
    if (BodyRecord* r = body_lookup(world, body)) r->user_data = user_data;
}

uint64_t alder_jolt_body_get_user_data(PhysicsWorld* world, uint64_t body) {
    BodyRecord* r = body_lookup(world, body);
    return r ? r->user_data : 0;
}

}  // extern "C"
